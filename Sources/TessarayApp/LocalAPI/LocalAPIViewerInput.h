#pragma once

#include "ControlKit/PhoneFinger.h"
#include "ControlKit/PhoneInput.h"

#include <functional>
#include <memory>

namespace tessaray {

class ControlClient;

// The control client's calls that viewer commands make directly, without the step executor:
// touches, held releases, keys, the keyboard reset and its own tap.
class LocalAPIViewerInput : public PhoneInput {
public:
    // Contact, 45 ms, contact, 160 ms, release, in phone touch coordinates.
    virtual void tap(int x, int y) = 0;
    // Calls `done`, on any thread or inline, once the input given so far has left for the phone.
    virtual void afterInputSent(std::function<void()> done) { done(); }

    static std::shared_ptr<LocalAPIViewerInput> forClient(std::shared_ptr<ControlClient> client);
    // `inner`, whose every call is made as `caller` (see ControlClient::Acting): a viewer's
    // finger is its own, and another caller's press takes it.
    static std::shared_ptr<LocalAPIViewerInput> actingAs(std::shared_ptr<LocalAPIViewerInput> inner,
                                                         PhoneFinger::Caller caller);
};

using LocalAPIViewerInputFactory =
    std::function<std::shared_ptr<LocalAPIViewerInput>(std::shared_ptr<ControlClient> control)>;

}  // namespace tessaray
