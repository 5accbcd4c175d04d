#pragma once

#include "LocalAPIPhone.h"

#include "TessarayApp/Workflows/WorkflowStep.h"

#include <memory>

namespace tessaray {

class WorkflowControl;

// The local API's phone steps as the shared step executor and the gesture macros run them: not
// cancellable except typing and swipes, with the executor's fixed timing, through one control and
// touch mode.
class WorkflowLocalAPIPhone final : public LocalAPIPhone {
public:
    WorkflowLocalAPIPhone(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode);

    // Binds each request's control client through WorkflowControl::forClient.
    static LocalAPIPhoneFactory factory();

    Task<> tap(double x, double y) override;
    Task<> swipe(double x, double y, double x1, double y1, std::int64_t ms) override;
    Task<> type(std::string text, bool resetBefore) override;
    Task<> key(std::uint16_t usage, std::uint8_t mods) override;
    Task<> button(std::string name) override;
    Task<> goHome() override;
    Task<> openSpotlight(bool goHome) override;
    Task<> clearField(std::int64_t backspaces) override;
    Task<> openApp(std::string name) override;
    Task<> sleepMs(std::uint64_t ms) override;
    void keyboardReset() override;

private:
    Task<> run(WorkflowStep step);

    const std::shared_ptr<WorkflowControl> control_;
    const TouchMap::Mode mode_;
};

}  // namespace tessaray
