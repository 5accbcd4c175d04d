#pragma once

#include "LocalAPIFrameChannel.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessaray {

// The two subscriber tables of the live streams: H.264 stream packets and JPEG frames. Producers
// push each frame to every subscriber of the moment; a subscriber's entry goes with its
// subscription. The table sizes are the switch of stream encoding: producers encode only while
// their table is not empty. It also keeps what a joining H.264 viewer needs: the latest key-frame
// packet, and a key-frame request for the encoder. Any thread; the lock is held only to read or
// change the tables, never while a frame is offered.
class LocalAPIFrameFanout {
public:
    enum class Kind { h264, jpeg };
    // How many frames a slow subscriber keeps, the newest ones.
    static constexpr std::size_t h264Buffer = 4;
    static constexpr std::size_t jpegBuffer = 2;

    // One subscriber's entry; destroying it removes the entry and finishes its channel.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        const std::shared_ptr<LocalAPIFrameChannel>& channel() const { return channel_; }

    private:
        friend class LocalAPIFrameFanout;
        struct Tables;
        Subscription(std::shared_ptr<Tables> tables, Kind kind, std::uint64_t id,
                     std::shared_ptr<LocalAPIFrameChannel> channel);
        std::shared_ptr<Tables> tables_;
        Kind kind_;
        std::uint64_t id_;
        std::shared_ptr<LocalAPIFrameChannel> channel_;
    };

    LocalAPIFrameFanout();

    // Only frames pushed from now on reach the subscription.
    std::unique_ptr<Subscription> subscribe(Kind kind);
    std::size_t subscriberCount(Kind kind) const;
    bool hasH264Subscribers() const { return subscriberCount(Kind::h264) != 0; }
    bool hasFrameSubscribers() const { return subscriberCount(Kind::jpeg) != 0; }

    // One packet (flag byte, then Annex-B) for every H.264 subscriber; a key-frame packet is
    // kept as the latest one.
    void pushH264Frame(std::string packet);
    // One JPEG file for every JPEG subscriber.
    void pushFrame(std::string jpeg);

    // The next frame the encoder takes is to be a key frame.
    void requestKeyframe();
    // Whether a key frame was asked for since the last call.
    bool takeKeyframeRequest();
    // The most recent key-frame packet, of any size; none before the first.
    LocalAPIFrameChannel::Frame latestKeyframePacket() const;

private:
    void push(Kind kind, LocalAPIFrameChannel::Frame frame);

    std::shared_ptr<Subscription::Tables> tables_;
};

}  // namespace tessaray
