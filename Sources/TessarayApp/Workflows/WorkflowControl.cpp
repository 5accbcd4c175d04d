#include "WorkflowControl.h"

#include "ControlKit/ControlClient.h"

#include <utility>

namespace tessaray {

Task<InputDeliveryReport> WorkflowControl::deliveredSince(std::uint64_t) { co_return InputDeliveryReport{}; }

namespace {

// Longer than the engine's own bound on one operation and than the wait after which the
// application takes a silent engine for hung, so that their verdicts come first.
constexpr Nanoseconds deliveryWait = std::chrono::seconds(8);

class ClientControl final : public WorkflowControl {
public:
    explicit ClientControl(std::shared_ptr<ControlClient> client) : client_(std::move(client)) {}
    void keyboardReset() override { client_->keyboardReset(); }
    void tap(int x, int y) override { client_->tap(x, y); }
    void touch(const std::string& type, int x, int y) override { client_->touch(type, x, y); }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        client_->key(down, usage, character, mods);
    }
    void button(const std::string& name, const std::string& state) override { client_->button(name, state); }
    void swipeUp() override { client_->swipeUp(); }
    void swipeDown() override { client_->swipeDown(); }
    void afterInputSent(std::function<void()> done) override { client_->afterInputSent(std::move(done)); }
    std::uint64_t markDelivery() override { return client_->deliveries()->mark(); }
    Task<InputDeliveryReport> deliveredSince(std::uint64_t mark) override {
        return client_->deliveries()->reportSince(mark, deliveryWait);
    }
    std::optional<std::string> failureSince(std::uint64_t mark) override {
        return client_->deliveries()->failureSince(mark);
    }
    void releaseDelivery(std::uint64_t mark) override { client_->deliveries()->release(mark); }

private:
    const std::shared_ptr<ControlClient> client_;
};

}  // namespace

std::shared_ptr<WorkflowControl> WorkflowControl::forClient(std::shared_ptr<ControlClient> client) {
    return std::make_shared<ClientControl>(std::move(client));
}

}  // namespace tessaray
