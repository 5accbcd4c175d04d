#pragma once

#include "LocalAPIReply.h"
#include "LocalAPIRequest.h"
#include "LocalAPISlots.h"

#include <cstdint>
#include <string_view>

namespace tessaray {

// The frame-information routes: the application writes the current frame to a file and the reply
// names it, with a frame id and, when asked, the image in base64. Main thread only.
class LocalAPIFrameInfo {
public:
    static bool isFramePath(std::string_view path);
    LocalAPIReply handleFrame(const LocalAPIRequest::Query& query, const LocalAPISlots& slots);

    // A decimal integer with an optional sign that fits 64 bits; none otherwise.
    static std::optional<std::int64_t> decimalInteger(std::string_view text);

private:
    // Frame ids count every frame handed out, for the life of the server.
    std::uint64_t frameSeq_ = 0;
};

}  // namespace tessaray
