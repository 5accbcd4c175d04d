#pragma once

#include "TessarayApp/App/LocalAPIService.h"
#include "TessarayApp/LocalAPI/H264StreamEncoder.h"

namespace tessaray {

class LocalAPIFrameFanout;

// The application's H.264 stream encoder: capture frames in, packets out to the local API's H.264
// subscribers.
class LocalAPIH264StreamEncoding final : public H264StreamEncoding {
public:
    // The fan-out must outlive the encoder.
    explicit LocalAPIH264StreamEncoding(LocalAPIFrameFanout& frames) : encoder_(frames) {}

    void encode(const PixelBuffer& frame) override { encoder_.encode(frame); }

private:
    H264StreamEncoder encoder_;
};

}  // namespace tessaray
