#pragma once

#include "TessarayApp/Mirror/TouchMap.h"
#include "Support/Task.h"
#include "WorkflowControl.h"
#include "WorkflowStep.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessaray {

// Fixed gesture scripts that bring the phone's own interface into a known state, through the
// step executor with fixed timing. The plain forms never fail: a stop only cuts their pauses
// short and every input still goes out. The cancellable forms end with CancellationError at the
// first check, pause or step that meets a stop, after the executor has lifted what it holds.
class LocalAPIMacros {
public:
    LocalAPIMacros() = delete;

    static const WorkflowStep& searchPill();
    static const WorkflowStep& topHit();
    static const WorkflowStep& openButton();
    static const WorkflowStep& jiggleDone();

    static constexpr std::uint16_t clearUsage = 156;
    static constexpr std::uint16_t backspaceUsage = 42;
    static constexpr std::uint16_t returnUsage = 40;

    static Task<> goHome(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode);
    static Task<> goHomeCancellable(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode);
    static Task<> openSpotlight(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode, bool goHome);
    // Clear, then `backspaces` (clamped to 0..20) Backspace presses, straight to the control.
    static Task<> clearField(std::shared_ptr<WorkflowControl> control, std::int64_t backspaces);
    // Types the trimmed name into Spotlight and opens the top hit; an empty name sends nothing.
    // `cancellable`: a stop ends it at its next pause, step or character instead, as the
    // cancellable forms end (a key's hold still ends with its release).
    static Task<> openApp(std::string name, std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                          bool cancellable = false);
    static Task<> openAppCancellable(std::string name, std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode);
    // A pause that a stop ends early without failing; below 1 ms returns at once, and it lasts at
    // most the executor's longest pause.
    static Task<> sleepMs(std::int64_t ms);

private:
    static Task<> goHomeScript(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode, bool cancellable);
    static Task<> openSpotlightScript(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode, bool goHome,
                                      bool cancellable);
    static Task<> clearFieldScript(std::shared_ptr<WorkflowControl> control, std::int64_t backspaces, bool cancellable);
};

}  // namespace tessaray
