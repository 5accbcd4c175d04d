#include "WorkflowLocalAPIPhone.h"

#include "TessarayApp/Workflows/LocalAPIMacros.h"
#include "TessarayApp/Workflows/WorkflowControl.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

namespace tessaray {

WorkflowLocalAPIPhone::WorkflowLocalAPIPhone(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode)
    : control_(std::move(control)), mode_(mode) {}

LocalAPIPhoneFactory WorkflowLocalAPIPhone::factory() {
    return [](std::shared_ptr<ControlClient> client, TouchMap::Mode mode) {
        return std::make_unique<WorkflowLocalAPIPhone>(WorkflowControl::forClient(std::move(client)), mode);
    };
}

Task<> WorkflowLocalAPIPhone::run(WorkflowStep step) {
    return WorkflowPlayer::run(std::move(step), control_, mode_, false, std::nullopt);
}

Task<> WorkflowLocalAPIPhone::tap(double x, double y) { return run(WorkflowStep::tap(x, y)); }

Task<> WorkflowLocalAPIPhone::swipe(double x, double y, double x1, double y1, std::int64_t ms) {
    // A swipe stopped under way lifts its finger where it is, rather than racing to the end
    // without its pauses: a fling nobody asked for.
    return WorkflowPlayer::run(WorkflowStep::swipe(x, y, x1, y1, ms), control_, mode_, true, std::nullopt);
}

Task<> WorkflowLocalAPIPhone::type(std::string text, bool resetBefore) {
    // A client that went away must not leave minutes of typing behind it.
    return WorkflowPlayer::runType(std::move(text), control_, resetBefore, true);
}

Task<> WorkflowLocalAPIPhone::key(std::uint16_t usage, std::uint8_t mods) { return run(WorkflowStep::key(usage, mods)); }

Task<> WorkflowLocalAPIPhone::button(std::string name) { return run(WorkflowStep::button(std::move(name))); }

Task<> WorkflowLocalAPIPhone::goHome() { return LocalAPIMacros::goHome(control_, mode_); }

Task<> WorkflowLocalAPIPhone::openSpotlight(bool goHome) { return LocalAPIMacros::openSpotlight(control_, mode_, goHome); }

Task<> WorkflowLocalAPIPhone::clearField(std::int64_t backspaces) { return LocalAPIMacros::clearField(control_, backspaces); }

Task<> WorkflowLocalAPIPhone::openApp(std::string name) {
    // A client that went away must not leave its app's name being typed behind it.
    return LocalAPIMacros::openApp(std::move(name), control_, mode_, true);
}

Task<> WorkflowLocalAPIPhone::sleepMs(std::uint64_t ms) {
    // The callers refuse pauses above a minute, so the count fits.
    return LocalAPIMacros::sleepMs(static_cast<std::int64_t>(ms));
}

void WorkflowLocalAPIPhone::keyboardReset() { control_->keyboardReset(); }

}  // namespace tessaray
