#include "LocalAPIStreams.h"

#include "H264StreamPacket.h"
#include "LocalAPIConnection.h"
#include "LocalAPIParameters.h"
#include "LocalAPIReply.h"
#include "LocalAPIViewerCommandsQueue.h"
#include "LocalAPIWebSocketFrame.h"
#include "LocalAPIWebSocketHandshake.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "Support/UTF8.h"

#include <atomic>
#include <mutex>
#include <deque>
#include <optional>
#include <utility>

namespace tessaray {
namespace {

using Frame = LocalAPIFrameChannel::Frame;
namespace WebSocket = LocalAPIWebSocketFrame;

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
    connection->endStream();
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
    connection->endStream();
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
    connection->endStream();
}

// The viewer's read loop: client frames, however the reads cut them, become commands. The frames
// are cut on the connection's strand; their payloads are read as JSON on the streams' reading
// queue, one viewer's in arrival order, so that a viewer's large frames hold up neither the
// server's other connections nor the push loops. A viewer that sends faster than its commands are
// read, or than its line of commands takes them, is held back rather than dropped: the command the
// line answers back waits for room, the messages behind it wait unread, and at
// maxUnreadCommandBytes unread no more frames are cut and the connection stops reading, until half
// of them have been read.
class ViewerReader : public std::enable_shared_from_this<ViewerReader> {
public:
    ViewerReader(std::weak_ptr<LocalAPIConnection> connection, std::shared_ptr<Executor> reading,
                 std::shared_ptr<LocalAPIViewerCommandsQueue> commands)
        : connection_(std::move(connection)), reading_(std::move(reading)), commands_(std::move(commands)) {}

    // The line wakes the reading once it has room for the command it answered back.
    void start() {
        commands_->setOnRoom([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->reading_->post([self] { self->readUnread(); });
        });
    }

    // Bytes read, or none when reading resumes; whether to read on.
    bool take(std::string_view bytes) {
        if (ending_) return true;
        if (!bytes.empty()) parser_.append(bytes);
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (unreadBytes_ >= LocalAPIStreams::maxUnreadCommandBytes) {
                    readingStopped_ = true;
                    return false;
                }
            }
            auto frame = parser_.next();
            if (!frame) break;
            const auto opcode = frame->opcode;
            if (opcode == WebSocket::close) {
                // Answered in turn behind what is already queued; then the connection ends.
                end(WebSocket::closeReply(frame->payload));
                return true;
            }
            if (opcode == WebSocket::ping) answer(std::move(frame->payload));
            if (opcode == WebSocket::text || opcode == WebSocket::binary) readLater(opcode, std::move(frame->payload));
        }
        if (const auto status = parser_.failure()) end(WebSocket::closeFrame(*status));
        return true;
    }

    // The connection ended: the viewer's commands end with it, read or not.
    void closed() {
        ended_.store(true);
        commands_->close();
    }

private:
    // What one waiting command costs beyond its payload: an empty message is not free.
    static constexpr std::size_t commandOverhead = 64;

    void readLater(std::uint8_t opcode, std::string payload) {
        bool start = false;
        {
            std::lock_guard guard(lock_);
            unreadBytes_ += payload.size() + commandOverhead;
            unread_.push_back({opcode, std::move(payload)});
            start = !std::exchange(readingUnread_, true);
        }
        if (start) reading_->post([self = shared_from_this()] { self->readUnread(); });
    }

    void readUnread() {
        for (;;) {
            if (held_) {
                held_ = commands_->push(std::move(*held_));
                // The line's room wakes this again.
                if (held_) return;
            }
            Message message;
            bool resume = false;
            {
                std::lock_guard guard(lock_);
                if (ended_.load()) unread_.clear();
                if (unread_.empty()) {
                    readingUnread_ = false;
                    return;
                }
                message = std::move(unread_.front());
                unread_.pop_front();
                unreadBytes_ -= message.payload.size() + commandOverhead;
                resume = readingStopped_ && unreadBytes_ <= LocalAPIStreams::maxUnreadCommandBytes / 2;
                if (resume) readingStopped_ = false;
            }
            if (resume) {
                if (const auto connection = connection_.lock()) connection->resumeStreamReading();
            }
            if (!isValidUTF8(message.payload)) {
                // A text message must be UTF-8; the viewer's stream is broken, and what it sent
                // after is not read.
                if (message.opcode != WebSocket::text) continue;
                failInvalidText();
                return;
            }
            held_ = commandIn(message.payload);
        }
    }

    void failInvalidText() {
        {
            std::lock_guard guard(lock_);
            ended_.store(true);
            unread_.clear();
            unreadBytes_ = 0;
            readingUnread_ = false;
        }
        commands_->close();
        if (const auto connection = connection_.lock())
            connection->replyAndClose(WebSocket::closeFrame(WebSocket::invalidPayloadStatus));
    }

    static std::optional<nlohmann::json> commandIn(const std::string& payload) {
        nlohmann::json command;
        try {
            command = LocalAPIParameters::readBody(payload);
        } catch (const LocalAPIParameters::ParameterError&) {
            return std::nullopt;
        }
        if (!command.is_object()) return std::nullopt;
        return command;
    }

    void end(std::string closeFrame) {
        ending_ = true;
        if (const auto connection = connection_.lock()) connection->replyAndClose(std::move(closeFrame));
    }

    // A Pong with the Ping's data, in turn with the frames queued before it. One at a time: Pings
    // that come while one is on its way are answered by a single Pong with the newest data.
    void answer(std::string data) {
        if (pongOnItsWay_) {
            newestPing_ = std::move(data);
            return;
        }
        const auto connection = connection_.lock();
        if (!connection) return;
        pongOnItsWay_ = true;
        const auto payload = std::make_shared<const std::string>(std::move(data));
        connection->send(WebSocket::header(WebSocket::pong, payload->size()), payload, {},
                         [self = shared_from_this()] {
                             self->pongOnItsWay_ = false;
                             if (auto next = std::exchange(self->newestPing_, std::nullopt)) self->answer(std::move(*next));
                         });
    }

    std::weak_ptr<LocalAPIConnection> connection_;
    const std::shared_ptr<Executor> reading_;
    const std::shared_ptr<LocalAPIViewerCommandsQueue> commands_;
    // The connection's strand only: the framing, whether the viewer is ending with a Close, and
    // the Pong on its way with the data of a Ping that came after it.
    LocalAPIWebSocketFrame::Parser parser_;
    bool ending_ = false;
    bool pongOnItsWay_ = false;
    std::optional<std::string> newestPing_;
    std::mutex lock_;
    // Messages cut and not yet read, and whether the reading queue is at them.
    struct Message {
        std::uint8_t opcode = 0;
        std::string payload;
    };
    std::deque<Message> unread_;
    std::size_t unreadBytes_ = 0;
    bool readingUnread_ = false;
    // The connection's reading stopped at the bound of what waits unread.
    bool readingStopped_ = false;
    std::atomic<bool> ended_{false};
    // The reading queue only: the command read and not yet taken by the line.
    std::optional<nlohmann::json> held_;
};

}  // namespace

LocalAPIStreams::LocalAPIStreams(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    if (dependencies_.commandReading) return;
    ownCommandReading_ = std::make_shared<SerialQueue>("tessaray.local-api.viewer-commands", QueuePriority::userInteractive);
    dependencies_.commandReading = ownCommandReading_;
}

// Viewers may outlive the streams; their commands must not reach a main executor that may be
// gone by then.
LocalAPIStreams::~LocalAPIStreams() {
    if (ownCommandReading_) ownCommandReading_->shutdown();
}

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
    if (const auto refusal = LocalAPIWebSocketHandshake::refusal(header)) {
        LocalAPIReply::Framing framing;
        framing.extraHeaders = refusal->headerLines;
        connection->reply(LocalAPIReply::jsonBytes(refusal->reply.status, refusal->reply.json, framing));
        return false;
    }
    const auto key = LocalAPIWebSocketHandshake::key(header);
    auto reader = std::make_shared<ViewerReader>(connection, dependencies_.commandReading, dependencies_.openViewerCommands());
    reader->start();
    connection->beginStream([reader](std::string_view bytes) { return reader->take(bytes); });
    connection->whenClosed([reader] { reader->closed(); });
    connection->send(LocalAPIWebSocketHandshake::switchingProtocolsReply(*key));
    if (LocalAPIWebSocketHandshake::codec(header) == LocalAPIWebSocketHandshake::Codec::jpeg) {
        spawnDetached(*dependencies_.pushPool, jpegViewerLoop(dependencies_.pushPool, dependencies_, connection));
    } else {
        spawnDetached(*dependencies_.pushPool, h264ViewerLoop(dependencies_.pushPool, dependencies_.frames, connection));
    }
    return true;
}

}  // namespace tessaray
