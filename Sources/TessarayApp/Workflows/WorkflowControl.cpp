#include "WorkflowControl.h"

#include "ControlKit/ControlClient.h"

#include <utility>

namespace tessaray {

namespace {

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

private:
    const std::shared_ptr<ControlClient> client_;
};

}  // namespace

std::shared_ptr<WorkflowControl> WorkflowControl::forClient(std::shared_ptr<ControlClient> client) {
    return std::make_shared<ClientControl>(std::move(client));
}

}  // namespace tessaray
