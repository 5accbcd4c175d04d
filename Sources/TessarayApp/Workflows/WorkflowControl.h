#pragma once

#include "ControlKit/InputDeliveryLedger.h"
#include "Support/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

class ControlClient;

// The phone input that scripted steps send: the ControlClient operations the step executor and
// the macros use, behind an interface so that a test can stamp each call with virtual time.
// Calls return at once, except a tap without an input socket, which holds the caller through its
// own 205 ms; none reports whether the input reached the phone, but the control tells when what
// it was given has left, and afterwards what became of it.
class WorkflowControl {
public:
    virtual ~WorkflowControl() = default;
    virtual void keyboardReset() = 0;
    // Contact, 45 ms, contact, 160 ms, release, in phone touch coordinates (0 to 65535).
    virtual void tap(int x, int y) = 0;
    // "contact" or "release".
    virtual void touch(const std::string& type, int x, int y) = 0;
    virtual void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) = 0;
    // "press" is followed by the same button's release.
    virtual void button(const std::string& name, const std::string& state) = 0;
    // The app-switcher gesture.
    virtual void swipeUp() = 0;
    // The Control Center gesture.
    virtual void swipeDown() = 0;
    // Calls `done`, on any thread or inline, once the input given so far has left for the phone;
    // at once for a control that sends each input before its call returns.
    virtual void afterInputSent(std::function<void()> done) { done(); }

    // The delivery of scripted input, one caller's at a time: a group begun, calls made within it
    // (the input they give joins it), the report on that input alone once the engine has answered
    // for all of it (unconfirmed when the engine stops answering altogether), the failure already
    // known without waiting, and the group's end. A control that cannot tell reports everything
    // delivered.
    virtual std::uint64_t beginDelivery() { return 0; }
    virtual void within(std::uint64_t, const std::function<void()>& calls) { calls(); }
    virtual Task<InputDeliveryReport> deliveryOf(std::uint64_t group);
    virtual std::optional<std::string> failureOf(std::uint64_t) { return std::nullopt; }
    virtual void endDelivery(std::uint64_t) {}

    // The application's control client behind this interface.
    static std::shared_ptr<WorkflowControl> forClient(std::shared_ptr<ControlClient> client);
};

}  // namespace tessaray
