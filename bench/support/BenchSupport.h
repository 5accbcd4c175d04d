#pragma once

// What the timing programs share: their output lines, percentiles and exact reads.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tessaray::bench {

// One decimal, whatever the C locale says.
inline std::string number(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

inline void say(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

inline bool readExactly(int fd, char* buffer, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got <= 0) return false;
        buffer += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The one-minute load average.
inline double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// Two decimals, whatever the C locale says.
inline std::string twoDecimals(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

// The median of `rounds` runs of `run`, in milliseconds of the steady clock.
template <class F>
double medianMs(int rounds, F run) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Percentile p (0..1) of the samples, in microseconds, by the nearest-rank rule.
inline double percentileUs(std::vector<std::uint64_t> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return static_cast<double>(samples[rank]) / 1000.0;
}

// Percentile p of interleaved samples judged in paired runs: the samples of each kind, taken in
// turn with those of the other kinds, are cut into `runs` consecutive stretches, so that stretch
// i of every kind met the same load; the figure is the median of the stretches' percentiles, in
// microseconds. A verdict from these figures is not swayed by one stretch's noise, as one
// percentile of a noisy reference over the whole run is.
inline double pairedRunsPercentileUs(const std::vector<std::uint64_t>& samples, int runs, double p) {
    const std::size_t stretch = std::max<std::size_t>(1, samples.size() / static_cast<std::size_t>(std::max(1, runs)));
    std::vector<double> figures;
    for (std::size_t from = 0; from + stretch <= samples.size(); from += stretch)
        figures.push_back(percentileUs(std::vector<std::uint64_t>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                                                  samples.begin() + static_cast<std::ptrdiff_t>(from + stretch)),
                                       p));
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

}  // namespace tessaray::bench
