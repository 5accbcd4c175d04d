/*
 * Passes a viewer's phone input on to the control client, in two layers that share one interface.
 * The inner layer hands each call to the client unchanged; the outer one wraps another input and
 * makes its finger calls under a given caller. Callers get either layer as the interface, through
 * the two factories at the end. The commands queue puts the outer layer around what its input
 * factory returns, then notes holds outside that.
 */
#include "LocalAPIViewerInput.h"

#include "ControlKit/ControlClient.h"

namespace tessaray {
namespace {

class ControlClientViewerInput final : public LocalAPIViewerInput {
public:
    explicit ControlClientViewerInput(std::shared_ptr<ControlClient> client) : client_(std::move(client)) {}

    void touch(const std::string& type, int x, int y) override { client_->touch(type, x, y); }
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override {
        client_->releaseTouch(x, y, minHoldUs, pressedAt);
    }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        client_->key(down, usage, character, mods);
    }
    void keyboardReset() override { client_->keyboardReset(); }
    void tap(int x, int y) override { client_->tap(x, y); }
    // Overrides the base's default, which calls `done` at once: here the client decides when.
    void afterInputSent(std::function<void()> done) override { client_->afterInputSent(std::move(done)); }

private:
    // Shared, so the client lives at least as long as an input that may still call it.
    const std::shared_ptr<ControlClient> client_;
};

// Touches, releases and taps open an Acting scope around the inner call, since they involve a
// finger that belongs to someone. Keys, the keyboard reset and the wait for sending go straight
// through.
class ActingViewerInput final : public LocalAPIViewerInput {
public:
    ActingViewerInput(std::shared_ptr<LocalAPIViewerInput> inner, PhoneFinger::Caller caller)
        : inner_(std::move(inner)), caller_(caller) {}

    void touch(const std::string& type, int x, int y) override {
        // A named local, so that it lasts until the method returns and covers the inner call; an
        // unnamed temporary would end before it.
        const ControlClient::Acting acting(caller_);
        inner_->touch(type, x, y);
    }
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override {
        const ControlClient::Acting acting(caller_);
        inner_->releaseTouch(x, y, minHoldUs, pressedAt);
    }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        inner_->key(down, usage, character, mods);
    }
    void keyboardReset() override { inner_->keyboardReset(); }
    void tap(int x, int y) override {
        const ControlClient::Acting acting(caller_);
        inner_->tap(x, y);
    }
    // Has to be forwarded: with the base's default the queue's wait would end at once, whatever
    // the inner input still had to send.
    void afterInputSent(std::function<void()> done) override { inner_->afterInputSent(std::move(done)); }

private:
    const std::shared_ptr<LocalAPIViewerInput> inner_;
    const PhoneFinger::Caller caller_;
};

}  // namespace

std::shared_ptr<LocalAPIViewerInput> LocalAPIViewerInput::actingAs(std::shared_ptr<LocalAPIViewerInput> inner,
                                                                   PhoneFinger::Caller caller) {
    return std::make_shared<ActingViewerInput>(std::move(inner), caller);
}

std::shared_ptr<LocalAPIViewerInput> LocalAPIViewerInput::forClient(std::shared_ptr<ControlClient> client) {
    return std::make_shared<ControlClientViewerInput>(std::move(client));
}

}  // namespace tessaray
