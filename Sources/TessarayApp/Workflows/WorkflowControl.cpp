#include "WorkflowControl.h"

#include "ControlKit/ControlClient.h"

#include <utility>

namespace tessaray {

Task<InputDeliveryReport> WorkflowControl::deliveryOf(std::uint64_t) { co_return InputDeliveryReport{}; }

namespace {

// How long the engine may answer nothing at all before a caller's input counts as unconfirmed:
// longer than the engine's own bound on one operation and than the wait after which the
// application takes a silent engine for hung, so that their verdicts come first. A long queue
// that keeps moving is waited for.
constexpr Nanoseconds deliveryQuiet = std::chrono::seconds(8);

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
    std::uint64_t beginDelivery() override { return client_->deliveries()->beginGroup(); }
    void within(std::uint64_t group, const std::function<void()>& calls) override {
        const InputDeliveryLedger::Joining joining(*client_->deliveries(), group);
        calls();
    }
    Task<InputDeliveryReport> deliveryOf(std::uint64_t group) override {
        return client_->deliveries()->reportOf(group, deliveryQuiet);
    }
    std::optional<std::string> failureOf(std::uint64_t group) override {
        return client_->deliveries()->failureOf(group);
    }
    void endDelivery(std::uint64_t group) override { client_->deliveries()->endGroup(group); }

private:
    const std::shared_ptr<ControlClient> client_;
};

}  // namespace

std::shared_ptr<WorkflowControl> WorkflowControl::forClient(std::shared_ptr<ControlClient> client) {
    return std::make_shared<ClientControl>(std::move(client));
}

}  // namespace tessaray
