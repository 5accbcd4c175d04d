#pragma once

#include <string>

namespace tessaray {

class PixelBuffer;

// The local API's live streams as the mirror view feeds them: it encodes capture frames only while
// a stream has subscribers. Any thread.
class MirrorStreamSink {
public:
    virtual ~MirrorStreamSink() = default;
    virtual bool hasH264Subscribers() const = 0;
    virtual bool hasFrameSubscribers() const = 0;
    // One JPEG frame for every JPEG subscriber of the moment.
    virtual void pushFrame(std::string jpeg) = 0;
    // One capture frame for the H.264 encoder, on the caller's queue.
    virtual void encodeH264(const PixelBuffer& frame) = 0;
};

}  // namespace tessaray
