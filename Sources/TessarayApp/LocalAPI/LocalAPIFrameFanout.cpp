/*
 * Spreads each frame over the channels subscribed at that moment and keeps the key-frame state for
 * H.264 viewers. Both subscriber tables and that state sit in one Tables object guarded by
 * frameLock. The fanout and its subscriptions share ownership of it, so a subscription may outlive
 * the fanout and still remove its own entry.
 */
#include "LocalAPIFrameFanout.h"

#include <vector>

namespace tessaray {

struct LocalAPIFrameFanout::Subscription::Tables {
    mutable std::mutex frameLock;
    std::map<std::uint64_t, std::shared_ptr<LocalAPIFrameChannel>> h264;
    std::map<std::uint64_t, std::shared_ptr<LocalAPIFrameChannel>> jpeg;
    std::uint64_t nextId = 0;
    bool keyframeRequested = false;
    LocalAPIFrameChannel::Frame latestKeyframe;

    std::map<std::uint64_t, std::shared_ptr<LocalAPIFrameChannel>>& table(Kind kind) {
        return kind == Kind::h264 ? h264 : jpeg;
    }
};

LocalAPIFrameFanout::Subscription::Subscription(std::shared_ptr<Tables> tables, Kind kind, std::uint64_t id,
                                                std::shared_ptr<LocalAPIFrameChannel> channel)
    : tables_(std::move(tables)), kind_(kind), id_(id), channel_(std::move(channel)) {}

// The entry goes first, so later pushes no longer find the channel. A push that copied the pointer
// earlier may still offer a frame, which the finished channel ignores.
LocalAPIFrameFanout::Subscription::~Subscription() {
    {
        std::lock_guard lock(tables_->frameLock);
        tables_->table(kind_).erase(id_);
    }
    channel_->finish();
}

LocalAPIFrameFanout::LocalAPIFrameFanout() : tables_(std::make_shared<Subscription::Tables>()) {}

std::unique_ptr<LocalAPIFrameFanout::Subscription> LocalAPIFrameFanout::subscribe(Kind kind) {
    auto channel = std::make_shared<LocalAPIFrameChannel>(kind == Kind::h264 ? h264Buffer : jpegBuffer);
    std::lock_guard lock(tables_->frameLock);
    // One counter serves both tables: an H.264 subscriber with id 0 followed by a JPEG one gives
    // the latter id 1.
    const std::uint64_t id = tables_->nextId++;
    tables_->table(kind).emplace(id, channel);
    // Plain new, because std::make_unique cannot reach the private constructor.
    return std::unique_ptr<Subscription>(new Subscription(tables_, kind, id, std::move(channel)));
}

std::size_t LocalAPIFrameFanout::subscriberCount(Kind kind) const {
    std::lock_guard lock(tables_->frameLock);
    return tables_->table(kind).size();
}

void LocalAPIFrameFanout::push(Kind kind, LocalAPIFrameChannel::Frame frame) {
    std::vector<std::shared_ptr<LocalAPIFrameChannel>> channels;
    {
        std::lock_guard lock(tables_->frameLock);
        // The copied pointers keep each channel alive through the offers below, even if its
        // subscription ends once the lock is released.
        for (const auto& [id, channel] : tables_->table(kind)) channels.push_back(channel);
    }
    for (const auto& channel : channels) channel->offer(frame);
}

void LocalAPIFrameFanout::pushH264Frame(std::string packet) {
    auto frame = std::make_shared<const std::string>(std::move(packet));
    // A first byte of 1 marks a key frame. Only the shared pointer is kept, so the packet's bytes
    // are not duplicated, and an empty packet is passed on without being read.
    if (!frame->empty() && (*frame)[0] == 1) {
        std::lock_guard lock(tables_->frameLock);
        tables_->latestKeyframe = frame;
    }
    push(Kind::h264, std::move(frame));
}

void LocalAPIFrameFanout::pushFrame(std::string jpeg) {
    push(Kind::jpeg, std::make_shared<const std::string>(std::move(jpeg)));
}

void LocalAPIFrameFanout::requestKeyframe() {
    std::lock_guard lock(tables_->frameLock);
    tables_->keyframeRequested = true;
}

bool LocalAPIFrameFanout::takeKeyframeRequest() {
    std::lock_guard lock(tables_->frameLock);
    // Read and cleared in one step under the lock, so several requests before this call yield a
    // single true.
    return std::exchange(tables_->keyframeRequested, false);
}

LocalAPIFrameChannel::Frame LocalAPIFrameFanout::latestKeyframePacket() const {
    std::lock_guard lock(tables_->frameLock);
    return tables_->latestKeyframe;
}

}  // namespace tessaray
