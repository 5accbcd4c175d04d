#pragma once

#include "Support/Clock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaray {

// The encoder's periodic line: frames per second and kilobits per second of the packets produced,
// at most every 2 s, measured from the first packet on.
class H264StreamStatistics {
public:
    explicit H264StreamStatistics(const Clock& clock) : clock_(clock) {}

    // Counts one packet; the line to write when 2 s have passed since the last one.
    std::optional<std::string> count(std::size_t packetBytes);

private:
    const Clock& clock_;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    std::optional<std::uint64_t> lastLine_;
};

}  // namespace tessaray
