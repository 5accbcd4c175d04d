#pragma once

// The machine a bench's figures come from, printed first by every bench: figures are compared
// across machines only beside the processor and the vector path they were measured on.

#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "Platform/Imaging/VectorPath.h"
#include "Platform/Imaging/VectorPathTrial.h"

namespace tessaray::bench {

// The processor's model name, as /proc/cpuinfo gives it.
inline std::string processorModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
    return "unknown";
}

// "machine: <model>, vector path <avx512|avx2|plain> (trial: plain <ms>, avx2 <ms>...), load
// <1-minute average>": the path the program's own trial keeps here, run first so that the bench
// measures the path the program would take, with each allowed path's time in the trial.
inline void sayMachine() {
    VectorPathTrial trial(VectorPathValues::allowedPaths(), {}, [](std::string_view) {});
    std::string times;
    for (const auto& time : trial.times())
        times += (times.empty() ? " (trial: " : ", ") + VectorPathValues::rawValue(time.path) + " " +
                 twoDecimals(time.milliseconds) + " ms";
    if (!times.empty()) times += ")";
    say("machine: " + processorModel() + ", vector path " + VectorPathValues::rawValue(VectorPathValues::chosen()) + times +
        ", load " + number(loadAverage()));
}

}  // namespace tessaray::bench
