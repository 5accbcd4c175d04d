#pragma once

#include "ControlKit/TessaraySettings.h"
#include "Support/LastTouchPoint.h"

#include <cstdint>
#include <optional>

namespace tessaray {

// Plane geometry of the mirror in points, in a view's own coordinates: origin at the top-left
// corner, y growing downwards (the widgets' convention).
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

// The one touch convention of every producer of phone touches. A position is first taken on the
// phone picture as shown (normalised picture coordinates: u to the right, v downwards, each 0 to
// 1, from the picture's top-left corner), then rotated by the touch mode into the phone's upright
// portrait space, then quantised to the phone's 16-bit touch coordinates (0 to 65535, 65535 being
// the right or bottom edge).
namespace TouchMap {

// Landscape modes are named after the side on which the phone's home edge (the bottom of the
// portrait screen) lies in the picture. `buffer` takes the picture's own axes unchanged (a
// debugging choice).
enum class Mode { landscapeRight, landscapeLeft, portrait, buffer };

using TouchPoint = PhoneTouchPoint;

// The aspect-fit rectangle of a video inside a view, centred, with bars on two sides. Sides of at
// most 1 count as 1.
Rect contentRect(Size view, Size video);

// floor(min(t, 1) × 65535) for t ≥ 0; 0 for a negative value or NaN.
std::uint16_t quantize(double t);

// Normalised picture coordinates to phone fractions (x, y), each 0 to 1, by the mode.
Point rotate(Point picture, Mode mode);
// Rotated and quantised.
TouchPoint touchPoint(Point picture, Mode mode);
// Phone touch coordinates back to normalised picture coordinates.
Point picturePoint(TouchPoint touch, Mode mode);

// The mode for a frame of `width` × `height` pixels: portrait when it is at least as high as wide
// (a square frame too), otherwise by the user's landscape-home setting.
Mode mode(int width, int height, TessaraySettings::LandscapeHome setting);

// The mirror view's mappings, for a point in the view, the view's size and the video size
// (zero until the first frame size is known: the whole view is then the picture). Each gives none
// when the picture's rectangle is at most 1 point wide or high.
//
// The phone touch for a click: the point is first clamped into the picture, so a click on a bar
// lands on the nearest picture edge.
std::optional<TouchPoint> norm(Point inView, Size view, Size video, Mode mode);
// The unrotated picture coordinates of a point, each clamped into 0 to 1 (NaN gives 0).
std::optional<Point> contentUV(Point inView, Size view, Size video);
// Where picture coordinates (each clamped into 0 to 1) lie in the view.
std::optional<Point> contentPoint(Point picture, Size view, Size video);

}  // namespace TouchMap
}  // namespace tessaray
