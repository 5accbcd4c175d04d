#pragma once

#include "ControlKit/TessaraySettings.h"
#include "TessarayApp/Mirror/TouchMap.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// How the main window follows the phone picture: which frame sizes count as a new shape, the
// size a fit gives the window, its minimum size and the size kept while the user resizes. The
// window keeps its stage at the picture's aspect ratio; everything here is in points, on window
// content sizes (the area inside the window's frame), with y growing downwards.
namespace WindowFitting {

// The window's layout around the stage.
struct Geometry {
    // The header (38 with one line of the usual fonts, taller with two lines or taller fonts)
    // and its gap (6) above the stage; the gap (8), the dock (56) and its margin (12) below it.
    static constexpr double usualHeaderHeight = 38;
    static constexpr double headerGap = 6;
    static constexpr double chromeBottom = 76;
    // Margin on each side of the stage.
    static constexpr double sidePad = 8;
    static constexpr double expandedSidebarWidth = 336;

    // The space the automation sidebar takes beside the stage.
    double sidebarWidth = 0;
    // The header's height for a window content width; empty: the usual height at every width.
    // The header spans the window, so a fit, a minimum and a resize each plan for the height it
    // will take at the width they give the window.
    std::function<double(double contentWidth)> headerHeightAt;

    // The sidebar is counted while it is expanded, so that opening it does not squeeze the
    // picture; collapsed, it adds nothing.
    static Geometry withSidebar(bool expanded) {
        Geometry geometry;
        geometry.sidebarWidth = expanded ? expandedSidebarWidth : 0;
        return geometry;
    }

    double horizontalChrome() const { return 2 * sidePad + sidebarWidth; }
    double headerHeight(double contentWidth) const { return headerHeightAt ? headerHeightAt(contentWidth) : usualHeaderHeight; }
    // Above and below the stage, for a window content width.
    double verticalChrome(double contentWidth) const { return headerHeight(contentWidth) + headerGap + chromeBottom; }
    Size contentSize(Size stage) const;
    Size stageSize(Size content) const;
};

// The picture's aspect as the window code divides by it: at least 0.01.
double clampedAspect(double mirrorAspect);

// Stage widths below this make the dock compact.
inline constexpr double compactDockBelowStageWidth = 422;
bool isDockCompact(double stageWidth);

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// What the window knows of the picture's shape. Both frame sources note sizes on their own
// threads, so its owner guards it with one lock.
struct VideoSizeState {
    // (0, 0) until the first size is noted.
    PixelSize lastVideoSize;
    // width ÷ height of the picture the stage is sized for.
    double mirrorAspect = 0;
    bool isLandscape = false;

    // Before any frame: the command line's width ÷ height, a height of at most 1 counting as 1.
    static VideoSizeState forArguments(double width, double height);
};

struct NotedVideoSize {
    PixelSize size;
    // The touch mode for this size; stored for every noted size.
    TouchMap::Mode mode = TouchMap::Mode::portrait;
    // The picture has a new shape: the stage takes the new aspect, the device badge follows and
    // the window is fitted again.
    bool changed = false;
    bool isLandscape = false;
};

// Pictures whose aspects differ by less than this have one shape: the stage keeps its aspect.
inline constexpr double sameShapeBelow = 0.04;

// Notes a frame size. Frames under 2 pixels on a side and the size noted last are ignored
// (none). A flip between portrait and landscape, or a first size off the starting aspect by more
// than 0.03, is a change; later sizes change the shape only from 0.04 off the stored aspect, so a
// slightly different phone keeps the stage as it is.
std::optional<NotedVideoSize> noteVideoSize(VideoSizeState& state, PixelSize size,
                                            TessaraySettings::LandscapeHome landscapeHome);

// "portrait", "landscape", "landscape · flip" or "landscape · buffer".
std::string_view modeText(TouchMap::Mode mode);

struct DeviceBadge {
    std::string symbol;
    std::string text;
    std::string tooltip;
    bool operator==(const DeviceBadge&) const = default;
};
// The device badge after a change of shape.
DeviceBadge deviceBadge(std::string_view deviceName, const NotedVideoSize& noted);

// The stage a fit gives the window: the command line's size for a portrait picture, at least 640
// points wide for a landscape one, at least 160 points on each side, at the picture's aspect.
Size fittedStageSize(Size arguments, double mirrorAspect, bool isLandscape);
// The window's content rectangle after a fit to `content`: the top edge stays, and the left edge,
// or the right one with `anchorRight`.
Rect fittedContentRect(Rect current, Size content, bool anchorRight);

// `content` (at the picture's aspect), or the largest content at that aspect that fits in `area`
// when it does not: the edge that would stick out is kept at the area's and the other shrinks.
Size limitedToArea(const Geometry& geometry, double mirrorAspect, Size content, Size area);
// `rect` moved, not resized, so that as much of it as fits lies inside `area`, its top-left
// corner first.
Rect movedInside(Rect rect, Rect area);

// The window's minimum content size: a stage of max(180, 160 × aspect) by max(160, 180 ÷ aspect)
// points.
Size minimumContentSize(const Geometry& geometry, double mirrorAspect);

// The content size to give the window for a size the user proposes by dragging its edge: the
// side that moved more leads (the width on a tie), and the other follows the aspect.
Size resizeProposal(const Geometry& geometry, double mirrorAspect, Size currentContent, Size proposedContent);

}  // namespace WindowFitting
}  // namespace tessaray
