/*
 * Forwards the mirror view's stream calls to the local API server and the optional H.264 encoder.
 */
#include "TessarayApp/App/LocalAPIStreamSink.h"

namespace tessaray {

LocalAPIStreamSink::LocalAPIStreamSink(std::shared_ptr<LocalAPIService> api, std::shared_ptr<H264StreamEncoding> h264)
    : api_(std::move(api)), h264_(std::move(h264)) {}

// Without an encoder this is false even while H.264 clients wait, and encodeH264() drops its
// frame.
bool LocalAPIStreamSink::hasH264Subscribers() const { return h264_ && api_->hasH264Subscribers(); }

bool LocalAPIStreamSink::hasFrameSubscribers() const { return api_->hasFrameSubscribers(); }

void LocalAPIStreamSink::pushFrame(std::string jpeg) { api_->pushFrame(std::move(jpeg)); }

void LocalAPIStreamSink::encodeH264(const PixelBuffer& frame) {
    if (h264_) h264_->encode(frame);
}

}  // namespace tessaray
