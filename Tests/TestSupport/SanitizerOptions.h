#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace tessaray::testing {

// "NAME=value" for each sanitizer option variable set in this process: a sanitizer build of a
// program that a test starts with an explicit environment needs the same options as the test.
inline std::vector<std::string> sanitizerOptions() {
    std::vector<std::string> entries;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
    }
    return entries;
}

}  // namespace tessaray::testing
