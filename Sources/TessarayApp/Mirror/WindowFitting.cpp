/*
 * Works out window sizes and positions that keep the stage in the shape of the phone's picture. A
 * new video size is first noted in the state, which tells whether the shape changed enough to
 * matter and supplies the aspect for the other calculations. Those work on the stage, the area of
 * the picture, and convert to and from the window's content through Geometry, which adds or
 * removes the chrome around it. Apart from the state passed to noteVideoSize(), nothing is kept
 * between calls.
 */
#include "TessarayApp/Mirror/WindowFitting.h"

#include <algorithm>
#include <cmath>

namespace tessaray::WindowFitting {

namespace {

constexpr double minimumAspect = 0.01;
constexpr double landscapeMinimumStageWidth = 640;
constexpr double fitMinimumSide = 160;
constexpr double minimumStageLongSide = 180;
// A first size or a flip counts as new above this aspect difference; other sizes from the next.
constexpr double firstChangeThreshold = 0.03;
constexpr double changeThreshold = sameShapeBelow;

// The narrowest stage a fit or a resize gives.
double minimumStageWidth(double a) { return std::max(fitMinimumSide * a, fitMinimumSide); }

}  // namespace

// The width must be settled first, because the height of the chrome depends on the full content
// width and not on the stage's.
Size Geometry::contentSize(Size stage) const {
    const double width = stage.width + horizontalChrome();
    return Size{width, stage.height + verticalChrome(width)};
}

Size Geometry::stageSize(Size content) const {
    return Size{content.width - horizontalChrome(), content.height - verticalChrome(content.width)};
}

// Aspects are used as divisors below, so zero and negative ones are raised to a small positive
// value.
double clampedAspect(double mirrorAspect) { return std::max(mirrorAspect, minimumAspect); }

bool isDockCompact(double stageWidth) { return stageWidth < compactDockBelowStageWidth; }

VideoSizeState VideoSizeState::forArguments(double width, double height) {
    VideoSizeState state;
    state.mirrorAspect = width / (height <= 1 ? 1 : height);
    return state;
}

std::optional<NotedVideoSize> noteVideoSize(VideoSizeState& state, PixelSize size,
                                            TessaraySettings::LandscapeHome landscapeHome) {
    // A repeat of the last size ends here, so a caller may report every frame and hears only of
    // differing ones.
    if (size.width < 2 || size.height < 2 || size == state.lastVideoSize) return std::nullopt;
    const bool first = state.lastVideoSize == PixelSize{};
    const bool landscape = size.width > size.height;
    const double aspect = static_cast<double>(size.width) / size.height;
    const double delta = state.mirrorAspect == 0 ? 0 : std::abs(aspect - state.mirrorAspect);
    const bool flip = landscape != state.isLandscape;
    // A flip between portrait and landscape always counts. Otherwise a first size must differ by
    // more than 0.03 and a later one by at least changeThreshold. Against an aspect of 0.5, a
    // first frame of 1080 × 2000 (0.54) counts and one of 1020 × 2000 (0.51) does not.
    const bool changed = (first || flip) ? (flip || delta > firstChangeThreshold) : delta >= changeThreshold;
    // Remembered even when the shape counts as unchanged, while the aspect is not: small
    // differences are thus measured from the last accepted shape and can't creep past the
    // threshold step by step.
    state.lastVideoSize = size;
    if (changed) {
        state.mirrorAspect = aspect;
        state.isLandscape = landscape;
    }
    return NotedVideoSize{size, TouchMap::mode(size.width, size.height, landscapeHome), changed, landscape};
}

std::string_view modeText(TouchMap::Mode mode) {
    switch (mode) {
    case TouchMap::Mode::portrait: return "portrait";
    case TouchMap::Mode::landscapeRight: return "landscape";
    case TouchMap::Mode::landscapeLeft: return "landscape · flip";
    case TouchMap::Mode::buffer: return "landscape · buffer";
    }
    return "portrait";
}

DeviceBadge deviceBadge(std::string_view deviceName, const NotedVideoSize& noted) {
    const auto mode = modeText(noted.mode);
    // The icon follows the frame's shape and the text the touch mode, so all three landscape modes
    // share one icon.
    return DeviceBadge{noted.isLandscape ? "iphone.landscape" : "iphone",
                       std::string(deviceName) + " · " + std::string(mode),
                       "Appareil connecté · orientation " + std::string(mode)};
}

Size fittedStageSize(Size arguments, double mirrorAspect, bool isLandscape) {
    const double a = clampedAspect(mirrorAspect);
    Size stage = arguments;
    if (isLandscape) {
        // The arguments describe a portrait stage, so in landscape their height becomes the width.
        // Arguments of 400 × 800 with an aspect of 2 give 800 × 400.
        stage.width = std::max(arguments.height, landscapeMinimumStageWidth);
        stage.height = stage.width / a;
    }
    stage.width = std::max(stage.width, minimumStageWidth(a));
    stage.height = std::max(stage.height, fitMinimumSide);
    // Shortens whichever side is too long for the aspect: 300 × 800 at an aspect of 0.5 becomes
    // 300 × 600.
    if (a >= stage.width / stage.height)
        stage.height = stage.width / a;
    else
        stage.width = a * stage.height;
    return stage;
}

Rect fittedContentRect(Rect current, Size content, bool anchorRight) {
    // Keeps the right edge in place when asked: a window from 100 to 500 that becomes 300 wide
    // starts at 200. The y coordinate is kept in both cases.
    const double x = anchorRight ? current.maxX() - content.width : current.x;
    return Rect{x, current.y, content.width, content.height};
}

Size limitedToArea(const Geometry& geometry, double mirrorAspect, Size content, Size area) {
    // Content that already fits is returned untouched, even if its shape is not that of the
    // mirror.
    if (content.width <= area.width && content.height <= area.height) return content;
    const double a = clampedAspect(mirrorAspect);
    const Size room = geometry.stageSize(area);
    const Size stage = geometry.stageSize(content);
    // The widest stage allowed by the present size, the area's width and the area's height, the
    // last turned into a width by the aspect.
    double width = std::min({stage.width, room.width, room.height * a});
    // A narrower window may have a taller header: the stage takes the height left at the width
    // it gets. The header has one height or another, so a second look settles it.
    for (int look = 0; look < 2; ++look)
        width = std::min(width, (area.height - geometry.verticalChrome(width + geometry.horizontalChrome())) * a);
    // An area smaller than its chrome would give a negative width; the stage is kept at least 1
    // wide.
    width = std::max(1.0, width);
    return geometry.contentSize(Size{width, width / a});
}

Rect movedInside(Rect rect, Rect area) {
    // The area's left edge is applied last and so wins when the rectangle is too wide: 1200 in an
    // area from 0 to 1000 is placed at 0 and runs over on the right. The same holds for the top.
    const double x = std::max(area.x, std::min(rect.x, area.maxX() - rect.width));
    const double y = std::max(area.y, std::min(rect.y, area.maxY() - rect.height));
    return Rect{x, y, rect.width, rect.height};
}

Size minimumContentSize(const Geometry& geometry, double mirrorAspect) {
    const double a = clampedAspect(mirrorAspect);
    // Both sides follow from the same two limits, a short side of 160 and a long side of 180, so
    // the result keeps the aspect: 0.5 gives 180 × 360 and 2 gives 320 × 160.
    return geometry.contentSize(Size{std::max(minimumStageLongSide, fitMinimumSide * a),
                                     std::max(fitMinimumSide, minimumStageLongSide / a)});
}

Size resizeProposal(const Geometry& geometry, double mirrorAspect, Size currentContent, Size proposedContent) {
    const double a = clampedAspect(mirrorAspect);
    // The side dragged further decides and the other follows from the aspect; on a tie the width
    // leads.
    const bool heightLeads = std::abs(proposedContent.height - currentContent.height) >
                             std::abs(proposedContent.width - currentContent.width);
    const auto proposedStage = geometry.stageSize(proposedContent);
    if (heightLeads) {
        const double stageHeight = std::max(proposedStage.height, fitMinimumSide);
        // With an aspect of 0.5, a proposed stage height of 700 gives a width of 350, whatever
        // width was proposed.
        return geometry.contentSize(Size{a * stageHeight, stageHeight});
    }
    const double stageWidth = std::max(proposedStage.width, minimumStageWidth(a));
    return geometry.contentSize(Size{stageWidth, stageWidth / a});
}

}  // namespace tessaray::WindowFitting
