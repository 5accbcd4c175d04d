#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessaray {

// Passes the engine's output on to the application's standard error as it arrives, unchanged
// but for one rule: only whole UTF-8 text goes through. A chunk that ends inside a character
// holds those last bytes back until the next chunk completes them; a chunk that is not UTF-8 at
// all is dropped, with anything held back. Used from one thread at a time.
class EngineOutputCopier {
public:
    using Sink = std::function<void(std::string_view text)>;

    // Writes to standard error.
    EngineOutputCopier();
    explicit EngineOutputCopier(Sink sink);

    void copy(std::string_view chunk);

    // How much of `bytes` is whole UTF-8 text: the length of the valid part before a character
    // cut off at the end (the whole size when none is), or npos when the bytes are not UTF-8.
    static std::size_t wholeTextLength(std::string_view bytes);

private:
    Sink sink_;
    std::string held_;
};

}  // namespace tessaray
