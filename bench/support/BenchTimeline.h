#pragma once

// A program's output as the process benches read it: each line with the time it arrived.

#include "BenchSupport.h"
#include "Support/ChildProcess.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaray::bench {

// The program's output lines, each with the time it arrived.
class Timeline {
public:
    ChildProcess::OutputHandler handler() {
        return [this](std::string_view bytes) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(lock_);
            pending_.append(bytes);
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                lines_.emplace_back(now, pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        };
    }
    // When the first line holding `text` arrived.
    std::optional<std::chrono::steady_clock::time_point> firstWith(std::string_view text) {
        std::lock_guard lock(lock_);
        for (const auto& [at, line] : lines_)
            if (line.find(text) != std::string::npos) return at;
        return std::nullopt;
    }
    // When the newest line arrived; none before the first.
    std::optional<std::chrono::steady_clock::time_point> lastAt() {
        std::lock_guard lock(lock_);
        if (lines_.empty()) return std::nullopt;
        return lines_.back().first;
    }
    std::string text() {
        std::lock_guard lock(lock_);
        std::string all;
        for (const auto& line : lines_) all += line.second + "\n";
        return all;
    }
    // Every line after the time it arrived, in milliseconds after `origin`.
    std::string timedText(std::chrono::steady_clock::time_point origin) {
        std::lock_guard lock(lock_);
        std::string all;
        for (const auto& [at, line] : lines_)
            all += "[" + number(std::chrono::duration<double, std::milli>(at - origin).count()) + " ms] " + line + "\n";
        return all;
    }

private:
    std::mutex lock_;
    std::string pending_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines_;
};

}  // namespace tessaray::bench
