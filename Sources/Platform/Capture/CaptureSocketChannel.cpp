/*
 * Speaks length-prefixed JSON over a Unix stream socket: connect() opens and greets, request()
 * pairs a send with reads up to its reply, and read() cuts messages out of the bytes that fill()
 * gathers in pending_. A descriptor that arrives with those bytes waits in descriptor_ until it is
 * taken. Sends are serialized by sendLock_, but pending_, descriptor_ and nextId_ have no lock, so
 * request() and read() must not overlap.
 */
#include "Platform/Capture/CaptureSocketChannel.h"

#include "Support/DescriptorPassing.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace tessaray {

namespace {

// Splits the duration into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
// 500000 us.
timeval toTimeval(std::chrono::milliseconds duration) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(duration.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return value;
}

}  // namespace

std::optional<CaptureSocketChannel> CaptureSocketChannel::connect(const std::string& path,
                                                                  std::chrono::milliseconds timeout) {
    UniqueFd socket = makeUnixStreamSocket();
    if (!socket) return std::nullopt;
    // Set before connecting so that the greeting is bounded too. The limit holds for each blocking
    // call, so a reply that arrives in pieces may take longer in all.
    const timeval limit = toTimeval(timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (!connectUnixSocket(socket.get(), path)) return std::nullopt;
    CaptureSocketChannel channel(std::move(socket));
    if (!channel.request("hello", {{"protocol", 1}, {"service", "capture"}})) return std::nullopt;
    return channel;
}

// Written out because a mutex cannot be moved: the new channel gets a sendLock_ of its own, so no
// other thread may be using `other` meanwhile.
CaptureSocketChannel::CaptureSocketChannel(CaptureSocketChannel&& other) noexcept
    : socket_(std::move(other.socket_)),
      pending_(std::move(other.pending_)),
      descriptor_(std::move(other.descriptor_)),
      nextId_(other.nextId_) {}

bool CaptureSocketChannel::send(const Json& message) {
    // Text that is not valid UTF-8 gets replacement characters here; by default dump() would
    // throw.
    const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string frame;
    frame.reserve(4 + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 300 bytes is preceded by 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
    frame += body;
    // Held for the whole frame, so that frames sent from different threads cannot interleave in
    // the stream.
    std::lock_guard guard(sendLock_);
    if (writeAll(socket_.get(), frame.data(), frame.size())) return true;
    // A send that timed out may have left part of its frame behind, and a release that did not go
    // keeps its buffer from the simulator for good: the connection cannot be trusted any more, so
    // it ends here (the reader sees its end and the capture attaches again) and later sends fail
    // at once instead of waiting out their limit.
    ::shutdown(socket_.get(), SHUT_RDWR);
    return false;
}

std::optional<CaptureSocketChannel::Json> CaptureSocketChannel::request(const std::string& op, Json arguments,
                                                                       std::string* error) {
    const std::uint64_t id = nextId_++;
    arguments["id"] = id;
    arguments["op"] = op;
    if (!send(arguments)) {
        if (error) *error = "transport";
        return std::nullopt;
    }
    // Reads one message per pass. Events are skipped; anything else must carry this request's id,
    // or the request ends as "transport".
    for (;;) {
        auto message = read();
        if (!message) {
            if (error) *error = "transport";
            return std::nullopt;
        }
        if (message->contains("event")) continue;
        const auto replyId = message->find("id");
        if (replyId == message->end() || !replyId->is_number_unsigned() || replyId->get<std::uint64_t>() != id) {
            if (error) *error = "transport";
            return std::nullopt;
        }
        if (message->value("ok", false) && message->contains("result") && (*message)["result"].is_object())
            return (*message)["result"];
        if (error) {
            const auto failure = message->find("error");
            *error = failure != message->end() && failure->is_object() && failure->contains("code") &&
                             (*failure)["code"].is_string()
                         ? (*failure)["code"].get<std::string>()
                         : "transport";
        }
        return std::nullopt;
    }
}

bool CaptureSocketChannel::fill() {
    char buffer[16 * 1024];
    auto received = receiveWithDescriptor(socket_.get(), buffer, sizeof(buffer));
    if (!received) return false;
    // The first descriptor is kept until takeDescriptor(); another that arrives meanwhile is not
    // stored.
    if (received->descriptor && !descriptor_) descriptor_ = std::move(received->descriptor);
    pending_.append(buffer, received->size);
    return true;
}

std::optional<CaptureSocketChannel::Json> CaptureSocketChannel::read() {
    // One fill() may bring in several messages, so the socket is read only when the bytes left
    // over from earlier calls do not suffice.
    while (pending_.size() < 4)
        if (!fill()) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[static_cast<std::size_t>(i)]);
    // Checked before the body is awaited, so that an oversized length cannot make pending_ grow to
    // match it.
    if (length == 0 || length > maxMessageBytes) return std::nullopt;
    while (pending_.size() < 4 + static_cast<std::size_t>(length))
        if (!fill()) return std::nullopt;
    // With exceptions turned off, a parse failure comes back as a discarded value, which is tested
    // once the frame's bytes are removed.
    Json message = Json::parse(pending_.begin() + 4, pending_.begin() + 4 + length, nullptr, false);
    pending_.erase(0, 4 + static_cast<std::size_t>(length));
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    return message;
}

void CaptureSocketChannel::prepareForReader() {
    const timeval none{};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    const timeval sendLimit = toTimeval(std::chrono::milliseconds(250));
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
}

void CaptureSocketChannel::shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace tessaray
