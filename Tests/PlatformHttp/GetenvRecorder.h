#pragma once

#include <string>
#include <vector>

namespace tessaray::testing {

// Records the names that threads of one name look up with getenv while it exists. The test
// executable defines getenv itself, so the calls that shared libraries (libcurl) make land there
// too. One recorder at a time.
class GetenvRecorder {
public:
    explicit GetenvRecorder(std::string threadName);
    ~GetenvRecorder();
    GetenvRecorder(const GetenvRecorder&) = delete;
    GetenvRecorder& operator=(const GetenvRecorder&) = delete;

    std::vector<std::string> names() const;
};

}  // namespace tessaray::testing
