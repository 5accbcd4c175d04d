#pragma once

// The machine a bench's figures come from, printed first by every bench: figures are compared
// across machines only beside the processor and the vector path they were measured on.

#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "Platform/Imaging/VectorPath.h"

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

// "machine: <model>, vector path <avx512|avx2|plain>, load <1-minute average>"
inline void sayMachine() {
    say("machine: " + processorModel() + ", vector path " + VectorPathValues::rawValue(VectorPathValues::chosen()) +
        ", load " + number(loadAverage()));
}

}  // namespace tessaray::bench
