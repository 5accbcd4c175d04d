#pragma once

#include "Support/Clock.h"

#include <mutex>
#include <string>
#include <vector>

namespace tessaray::testing {

// Calls made on a recording stand-in, one text per call, each stamped with the clock's time. Any
// thread.
class StampedCalls {
public:
    struct Call {
        std::string text;
        std::uint64_t at;
        bool operator==(const Call&) const = default;
    };

    explicit StampedCalls(const Clock& clock) : clock_(clock) {}

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& call : calls()) out.push_back(call.text);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

protected:
    void note(std::string text) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(text), clock_.now()});
    }

private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace tessaray::testing
