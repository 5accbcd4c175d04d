/*
 * Converts between points in the mirror view, normalised picture coordinates and the phone's
 * 16-bit touch coordinates. The aspect-fit rectangle is the base of the view mappings: a click
 * becomes a fraction of that rectangle, is rotated by the mode and then quantised. The way back
 * undoes the rotation and places the fraction in the rectangle again. Nothing here holds state;
 * each result depends on the arguments alone.
 */
#include "TessarayApp/Mirror/TouchMap.h"

#include <algorithm>
#include <cmath>

namespace tessaray::TouchMap {

namespace {

constexpr double touchRange = 65535;

// Keeps the divisions in contentRect() away from zero; NaN fails the comparison and becomes 1 too.
double atLeastOne(double side) { return side > 1 ? side : 1; }

// Into 0 to 1; NaN becomes 0.
double clampUnit(double t) {
    if (std::isnan(t)) return 0;
    return std::clamp(t, 0.0, 1.0);
}

// Where `value` lies along [start, start + length], as 0 to 1. The ends are exact: start + length
// minus start need not give length back in floating point, and the far edge must reach 1.
double fraction(double value, double start, double length) {
    if (std::isnan(value) || value <= start) return 0;
    if (value >= start + length) return 1;
    // The cap catches a quotient that rounding lifts above 1.
    return std::min((value - start) / length, 1.0);
}

// The picture's rectangle in the view, or none when it is too small to point into.
std::optional<Rect> pictureRect(Size view, Size video) {
    // Until a video width is known the view stands in for the picture, which makes the rectangle
    // the whole view.
    const Size picture = video.width > 1 ? video : view;
    const auto rect = contentRect(view, picture);
    if (rect.width <= 1 || rect.height <= 1) return std::nullopt;
    return rect;
}

}  // namespace

Rect contentRect(Size view, Size video) {
    const double w = atLeastOne(view.width);
    const double h = atLeastOne(view.height);
    const double a = atLeastOne(video.width) / atLeastOne(video.height);
    // A picture wider in shape than the view fills its width, any other its height. A square video
    // in a 400 × 800 view gives 400 × 400 at y = 200.
    if (a >= w / h) return Rect{0, (h - w / a) / 2, w, w / a};
    return Rect{(w - h * a) / 2, 0, h * a, h};
}

std::uint16_t quantize(double t) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(t >= 0)) return 0;
    // Rounds down: 0.5 gives 32767.5 and so 32767, and only 1 reaches 65535.
    return static_cast<std::uint16_t>(std::floor(std::min(t, 1.0) * touchRange));
}

Point rotate(Point picture, Mode mode) {
    switch (mode) {
    // The middle of the picture's right edge, (1, 0.5), becomes (0.5, 1), the middle of the
    // phone's bottom edge.
    case Mode::landscapeRight: return Point{1 - picture.y, picture.x};
    case Mode::landscapeLeft: return Point{picture.y, 1 - picture.x};
    case Mode::portrait:
    case Mode::buffer: return picture;
    }
    return picture;
}

TouchPoint touchPoint(Point picture, Mode mode) {
    const auto phone = rotate(picture, mode);
    return TouchPoint{quantize(phone.x), quantize(phone.y)};
}

// The exact inverse of rotate(), but a point that went through quantize() comes back up to 1/65535
// off.
Point picturePoint(TouchPoint touch, Mode mode) {
    const double x = touch.x / touchRange;
    const double y = touch.y / touchRange;
    switch (mode) {
    case Mode::landscapeRight: return Point{y, 1 - x};
    case Mode::landscapeLeft: return Point{1 - y, x};
    case Mode::portrait:
    case Mode::buffer: return Point{x, y};
    }
    return Point{x, y};
}

Mode mode(int width, int height, TessaraySettings::LandscapeHome setting) {
    if (height >= width) return Mode::portrait;
    switch (setting) {
    case TessaraySettings::LandscapeHome::automatic: return Mode::landscapeRight;
    case TessaraySettings::LandscapeHome::left: return Mode::landscapeLeft;
    case TessaraySettings::LandscapeHome::buffer: return Mode::buffer;
    }
    return Mode::landscapeRight;
}

std::optional<TouchPoint> norm(Point inView, Size view, Size video, Mode mode) {
    const auto rect = pictureRect(view, video);
    if (!rect) return std::nullopt;
    // In a 400 × 800 view with a square video, a click at (100, 100) lies on the top bar and gives
    // (0.25, 0); in portrait that is the touch (16383, 0).
    const Point picture{fraction(inView.x, rect->minX(), rect->width), fraction(inView.y, rect->minY(), rect->height)};
    return touchPoint(picture, mode);
}

std::optional<Point> contentUV(Point inView, Size view, Size video) {
    const auto rect = pictureRect(view, video);
    if (!rect) return std::nullopt;
    return Point{fraction(inView.x, rect->minX(), rect->width), fraction(inView.y, rect->minY(), rect->height)};
}

// The inverse of contentUV() for points within the picture; a point on a bar comes back on the
// picture's edge.
std::optional<Point> contentPoint(Point picture, Size view, Size video) {
    const auto rect = pictureRect(view, video);
    if (!rect) return std::nullopt;
    return Point{rect->minX() + clampUnit(picture.x) * rect->width,
                 rect->minY() + clampUnit(picture.y) * rect->height};
}

}  // namespace tessaray::TouchMap
