#pragma once

#include "ControlKit/ControlClient.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/LocalAPI/LocalAPIPhone.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaray::testing {

// The steps a route or script asked of the phone, one text per call ("tap 0.25 0.4"), in order.
// A tap and a swipe take `gestureTime` on the executor's clock before they end.
struct PhoneRecord {
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<TouchMap::Mode> modes;
    Nanoseconds gestureTime{0};
    // Called at each step, e.g. to see whether the lease is held.
    std::function<void(const std::string&)> onCall;
    // Makes the next action fail with an error the routes must drop.
    bool failActions = false;

    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class FakePhone final : public LocalAPIPhone {
public:
    FakePhone(std::shared_ptr<PhoneRecord> record, TouchMap::Mode mode) : record_(std::move(record)), mode_(mode) {}

    Task<> tap(double x, double y) override { return gesture("tap " + number(x) + " " + number(y)); }
    Task<> swipe(double x, double y, double x1, double y1, std::int64_t ms) override {
        return gesture("swipe " + number(x) + " " + number(y) + " " + number(x1) + " " + number(y1) + " " +
                       std::to_string(ms));
    }
    Task<> type(std::string text, bool resetBefore) override {
        return gesture("type " + text + (resetBefore ? " reset" : " noreset"));
    }
    Task<> key(std::uint16_t usage, std::uint8_t mods) override {
        return gesture("key " + std::to_string(usage) + " " + std::to_string(mods));
    }
    Task<> button(std::string name) override { return gesture("button " + name); }
    Task<> goHome() override { return gesture("home"); }
    Task<> openSpotlight(bool goHome) override { return gesture(goHome ? "spotlight home" : "spotlight"); }
    Task<> clearField(std::int64_t backspaces) override { return gesture("clear " + std::to_string(backspaces)); }
    Task<> openApp(std::string name) override { return gesture("open " + name); }
    Task<> sleepMs(std::uint64_t ms) override { return gesture("sleep " + std::to_string(ms)); }
    void keyboardReset() override { note("keyboardReset"); }

    static std::string number(double value) {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        return std::string(buffer, result.ptr);
    }

private:
    void note(const std::string& call) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(record_->mutex);
            record_->calls.push_back(call);
            record_->modes.push_back(mode_);
            hook = record_->onCall;
        }
        if (hook) hook(call);
    }
    Task<> gesture(std::string call) {
        note(call);
        const auto wait = record_->gestureTime;
        if (wait.count() > 0 && (call.starts_with("tap") || call.starts_with("swipe"))) co_await sleepFor(wait);
        if (record_->failActions) throw std::runtime_error("phone went away");
    }

    std::shared_ptr<PhoneRecord> record_;
    TouchMap::Mode mode_;
};

inline LocalAPIPhoneFactory fakePhoneFactory(std::shared_ptr<PhoneRecord> record) {
    return [record](std::shared_ptr<ControlClient>, TouchMap::Mode mode) {
        return std::make_unique<FakePhone>(record, mode);
    };
}

// A control client that is never used for real input: the fake phone stands in for the executor.
inline std::shared_ptr<ControlClient> idleControlClient() { return ControlClient::create("http://127.0.0.1:9"); }

// Runs a task to its end on a queue of its own and gives its result.
template <class T>
T runToEnd(Task<T> task) {
    static SerialQueue queue("test.local-api");
    return spawn(queue, std::move(task)).get();
}

}  // namespace tessaray::testing
