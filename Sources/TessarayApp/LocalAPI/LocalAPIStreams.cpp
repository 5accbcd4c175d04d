#include "LocalAPIStreams.h"

#include "H264StreamPacket.h"
#include "LocalAPIConnection.h"
#include "LocalAPIParameters.h"
#include "LocalAPIReply.h"
#include "LocalAPIWebSocketFrame.h"
#include "LocalAPIWebSocketHandshake.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "Support/UTF8.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace tessaray {
namespace {

using Frame = LocalAPIFrameChannel::Frame;

constexpr std::string_view boundary = "frame_boundary_tessaray";

// One write of the frame; true once it has gone, false when the connection closed first.
Task<bool> sendAndWait(LocalAPIConnection& connection, std::string head, Frame payload, std::string tail) {
    struct Outcome {
        Continuation<bool> done;
        ~Outcome() { done.resume(false); }
    };
    auto outcome = std::make_shared<Outcome>();
    const Continuation<bool> done = outcome->done;
    connection.send(std::move(head), std::move(payload), std::move(tail), [outcome] { outcome->done.resume(true); });
    outcome.reset();
    const bool sent = co_await done;
    co_return sent;
}

// A subscription whose channel ends when the connection closes.
std::unique_ptr<LocalAPIFrameFanout::Subscription> subscribeFor(LocalAPIFrameFanout& frames,
                                                                 LocalAPIFrameFanout::Kind kind,
                                                                 LocalAPIConnection& connection) {
    auto subscription = frames.subscribe(kind);
    connection.whenClosed([channel = subscription->channel()] { channel->finish(); });
    return subscription;
}

// Frames one at a time, each written before the next is taken: a slow client skips to the newest.
Task<> sendEachFrame(LocalAPIFrameChannel& channel, std::shared_ptr<LocalAPIConnection> connection,
                     std::function<std::string(const std::string& frame)> head, std::string tail) {
    for (;;) {
        const auto item = co_await channel.next();
        if (!item || !connection->isOpen()) break;
        const bool sent = co_await sendAndWait(*connection, head(*item->frame), item->frame, tail);
        if (!sent) break;
    }
}

// Each loop holds the pool it runs on, which therefore outlives it.
Task<> mjpegLoop([[maybe_unused]] std::shared_ptr<WorkerPool> pool, std::shared_ptr<LocalAPIFrameFanout> frames,
                 std::shared_ptr<LocalAPIConnection> connection) {
    const auto subscription = subscribeFor(*frames, LocalAPIFrameFanout::Kind::jpeg, *connection);
    co_await sendEachFrame(*subscription->channel(), connection,
                           [](const std::string& jpeg) { return LocalAPIStreams::mjpegPartHead(jpeg.size()); }, "\r\n");
    connection->close();
}

std::string webSocketHead(const std::string& payload) { return LocalAPIWebSocketFrame::binaryHeader(payload.size()); }

Task<> jpegViewerLoop(std::shared_ptr<WorkerPool> pool, LocalAPIStreams::Dependencies dependencies,
                      std::shared_ptr<LocalAPIConnection> connection) {
    const auto subscription = subscribeFor(*dependencies.frames, LocalAPIFrameFanout::Kind::jpeg, *connection);
    co_await resumeOn(*dependencies.mainExecutor);
    auto first = std::make_shared<const std::string>(dependencies.firstJPEG(LocalAPIStreams::firstJPEGWidth));
    co_await resumeOn(*pool);
    const bool sent = co_await sendAndWait(*connection, webSocketHead(*first), first, {});
    if (sent) co_await sendEachFrame(*subscription->channel(), connection, webSocketHead, {});
    connection->close();
}

Task<> h264ViewerLoop([[maybe_unused]] std::shared_ptr<WorkerPool> pool, std::shared_ptr<LocalAPIFrameFanout> frames,
                      std::shared_ptr<LocalAPIConnection> connection) {
    const auto subscription = subscribeFor(*frames, LocalAPIFrameFanout::Kind::h264, *connection);
    auto& channel = *subscription->channel();
    frames->requestKeyframe();
    // Bytes handed to the connection and not yet written.
    const auto queued = std::make_shared<std::atomic<std::size_t>>(0);
    const auto send = [&](const Frame& packet) {
        queued->fetch_add(packet->size());
        connection->send(webSocketHead(*packet), packet, {},
                         [queued, size = packet->size()] { queued->fetch_sub(size); });
    };
    // The latest key frame shows at once; decoding goes on from the next key frame, which every
    // new viewer asks for, since the packets between the two are not here.
    const Frame latest = frames->latestKeyframePacket();
    if (latest) send(latest);
    bool waitingForKeyframe = true;
    for (;;) {
        const auto item = co_await channel.next();
        if (!item || !connection->isOpen()) break;
        if (item->frame == latest) continue;
        const bool keyFrame = H264StreamPacket::isKeyFrame(*item->frame);
        if (item->afterGap && !waitingForKeyframe) {
            waitingForKeyframe = true;
            if (!keyFrame) frames->requestKeyframe();
        }
        if (waitingForKeyframe && !keyFrame) continue;
        const std::size_t backlog = queued->load();
        if (backlog != 0 && backlog + item->frame->size() > LocalAPIStreams::maxQueuedH264Bytes) {
            // A packet left out breaks every packet after it until the next key frame.
            frames->requestKeyframe();
            waitingForKeyframe = true;
            continue;
        }
        waitingForKeyframe = false;
        send(item->frame);
    }
    connection->close();
}

// The viewer's read loop: client frames, however the reads cut them, become commands.
class ViewerReader {
public:
    ViewerReader(std::weak_ptr<LocalAPIConnection> connection, std::function<void(nlohmann::json)> runCommand)
        : connection_(std::move(connection)), runCommand_(std::move(runCommand)) {}

    void take(std::string_view bytes) {
        parser_.append(bytes);
        while (auto frame = parser_.next()) {
            if (frame->opcode == 8) {
                close();
                return;
            }
            if (frame->opcode == 1 || frame->opcode == 2) command(frame->payload);
        }
        if (parser_.failed()) close();
    }

private:
    void command(const std::string& payload) {
        if (!isValidUTF8(payload)) return;
        nlohmann::json command;
        try {
            command = LocalAPIParameters::readBody(payload);
        } catch (const LocalAPIParameters::ParameterError&) {
            return;
        }
        if (!command.is_object()) return;
        noteHeld(command);
        runCommand_(std::move(command));
    }
    // What the viewer holds down on the phone, so that a viewer gone mid-press lets it go.
    void noteHeld(const nlohmann::json& command) {
        const std::string action = LocalAPIParameters::string(command, "action").value_or("");
        std::lock_guard guard(heldLock_);
        if (action == "touch") {
            touchHeld_ = LocalAPIParameters::string(command, "type").value_or("contact") != "release";
            if (touchHeld_) lastTouch_ = {{"x", command.value("x", nlohmann::json(0.5))}, {"y", command.value("y", nlohmann::json(0.5))}};
        } else if (action == "release_touch") {
            touchHeld_ = false;
        } else if (action == "key") {
            const auto usage = command.value("usage", nlohmann::json(0));
            if (command.value("down", nlohmann::json(true)) != nlohmann::json(false)) keysHeld_.insert(usage.dump());
            else keysHeld_.erase(usage.dump());
        } else if (action == "key_reset") {
            keysHeld_.clear();
        }
    }

public:
    // The connection ended: a finger still down is lifted where it was, and held keys let go.
    void releaseWhatIsHeld() {
        bool touch = false;
        bool keys = false;
        nlohmann::json at;
        {
            std::lock_guard guard(heldLock_);
            touch = std::exchange(touchHeld_, false);
            keys = !std::exchange(keysHeld_, {}).empty();
            at = lastTouch_;
        }
        if (touch) runCommand_({{"action", "touch"}, {"type", "release"}, {"x", at["x"]}, {"y", at["y"]}});
        if (keys) runCommand_({{"action", "key_reset"}});
    }

private:
    void close() {
        if (const auto connection = connection_.lock()) connection->close();
    }

    std::weak_ptr<LocalAPIConnection> connection_;
    std::function<void(nlohmann::json)> runCommand_;
    LocalAPIWebSocketFrame::Parser parser_;
    std::mutex heldLock_;
    bool touchHeld_ = false;
    // The usages pressed and not yet released, as the viewer wrote them.
    std::set<std::string> keysHeld_;
    nlohmann::json lastTouch_;
};

}  // namespace

LocalAPIStreams::LocalAPIStreams(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::string LocalAPIStreams::mjpegHeader(bool keepAlive) {
    return "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + std::string(boundary) +
           "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nConnection: " +
           (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
}

std::string LocalAPIStreams::mjpegPartHead(std::size_t jpegSize) {
    return "--" + std::string(boundary) + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpegSize) +
           "\r\n\r\n";
}

void LocalAPIStreams::respondMJPEG(const std::shared_ptr<LocalAPIConnection>& connection) {
    connection->send(mjpegHeader());
    spawnDetached(*dependencies_.pushPool, mjpegLoop(dependencies_.pushPool, dependencies_.frames, connection));
}

bool LocalAPIStreams::handleWebSocketUpgrade(const std::string& header,
                                             const std::shared_ptr<LocalAPIConnection>& connection) {
    const auto key = LocalAPIWebSocketHandshake::key(header);
    if (!key) {
        const auto refusal = LocalAPIWebSocketHandshake::refusal();
        connection->reply(LocalAPIReply::jsonBytes(refusal.status, refusal.json, {}));
        return false;
    }
    auto reader = std::make_shared<ViewerReader>(connection, dependencies_.runCommand);
    connection->beginStream([reader](std::string_view bytes) { reader->take(bytes); });
    connection->whenClosed([reader] { reader->releaseWhatIsHeld(); });
    connection->send(LocalAPIWebSocketHandshake::switchingProtocolsReply(*key));
    if (LocalAPIWebSocketHandshake::codec(header) == LocalAPIWebSocketHandshake::Codec::jpeg) {
        spawnDetached(*dependencies_.pushPool, jpegViewerLoop(dependencies_.pushPool, dependencies_, connection));
    } else {
        spawnDetached(*dependencies_.pushPool, h264ViewerLoop(dependencies_.pushPool, dependencies_.frames, connection));
    }
    return true;
}

}  // namespace tessaray
