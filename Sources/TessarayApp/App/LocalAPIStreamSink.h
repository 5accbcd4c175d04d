#pragma once

#include "TessarayApp/App/LocalAPIService.h"
#include "TessarayApp/Mirror/MirrorStreamSink.h"

#include <memory>

namespace tessaray {

// The local API's live streams as the mirror view feeds them: JPEG frames go to the server, capture
// frames to the H.264 encoder, which only counts as subscribed when there is one. Any thread.
class LocalAPIStreamSink final : public MirrorStreamSink {
public:
    LocalAPIStreamSink(std::shared_ptr<LocalAPIService> api, std::shared_ptr<H264StreamEncoding> h264);

    bool hasH264Subscribers() const override;
    bool hasFrameSubscribers() const override;
    void pushFrame(std::string jpeg) override;
    void encodeH264(const PixelBuffer& frame) override;

private:
    const std::shared_ptr<LocalAPIService> api_;
    const std::shared_ptr<H264StreamEncoding> h264_;
};

}  // namespace tessaray
