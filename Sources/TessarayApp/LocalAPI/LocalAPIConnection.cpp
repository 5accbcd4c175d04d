#include "LocalAPIConnection.h"

#include "LocalAPIReply.h"
#include "LocalAPIRequest.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"
#include "Support/TextTrim.h"
#include "Support/UTF8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tessaray {
namespace {

constexpr std::string_view headerEnd = "\r\n\r\n";

}  // namespace

Nanoseconds localAPIIdleLimit() {
    static const Nanoseconds limit = [] {
        const Nanoseconds standard = std::chrono::seconds(60);
        const auto text = Environment::get("TESSARAY_API_IDLE_MS");
        if (!text) return standard;
        std::int64_t ms = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
        if (error != std::errc() || end != text->data() + text->size() || ms < 1) return standard;
        return std::min<Nanoseconds>(standard, std::chrono::milliseconds(ms));
    }();
    return limit;
}

LocalAPIConnection::LocalAPIConnection(std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket,
                                       Limits limits)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      deadline_(strand_),
      takenCheck_(strand_),
      limits_(limits) {
    std::error_code error;
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    const auto peer = socket_.remote_endpoint(error);
    if (error) return;
    const auto address = peer.address();
    peerAddress_ = address.is_v6() && address.to_v6().is_v4_mapped()
                       ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                       : address.to_string();
}

LocalAPIConnection::~LocalAPIConnection() {
    if (open_.exchange(false) && onClose_) onClose_();
}

void LocalAPIConnection::start() {
    asio::post(strand_, [self = shared_from_this()] {
        self->armDeadline(std::min(self->limits_.firstRequestLine, self->limits_.idle));
        self->takeRequests();
    });
}

std::stop_token LocalAPIConnection::watchHangUp() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->state_ == State::answering) self->readMore();
    });
    return hangUp_.get_token();
}

void LocalAPIConnection::reply(std::string bytes) {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        self->armDeadline();
        self->enqueue(std::move(bytes), [self] {
            if (self->state_ != State::answering) return;
            if (self->peerEnded_) {
                self->closeOnStrand();
                return;
            }
            self->state_ = State::reading;
            self->armDeadline();
            if (self->onAwaitingRequest_) self->onAwaitingRequest_();
            self->takeRequests();
        });
    });
}

void LocalAPIConnection::replyAndClose(std::string bytes) {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        self->state_ = State::answering;
        self->armDeadline();
        self->enqueue(std::move(bytes), [self] {
            // Stop sending, and let what the peer still sends go before closing, so that the
            // close does not reset the connection under the reply.
            std::error_code ignored;
            self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            self->state_ = State::streaming;
            self->lingering_ = true;
            self->armDeadline(std::chrono::seconds(1));
            self->readMore();
        });
        self->lastQueued_ = true;
    });
}

void LocalAPIConnection::beginStream() { beginStream({}); }

void LocalAPIConnection::beginStream(std::function<bool(std::string_view bytes)> onBytes) {
    asio::post(strand_, [self = shared_from_this(), onBytes = std::move(onBytes)]() mutable {
        self->onStreamBytes_ = std::move(onBytes);
        self->state_ = State::streaming;
        self->cancelDeadline();
        // A write lands in the kernel whether or not the peer reads, so the stream is judged by
        // what the peer takes: little waits unsent, and bytes left untaken for the idle limit end
        // the connection, which the pending read then reports.
        if (!self->limits_.boundStream(self->socket_.native_handle(), self->limits_.idle, maxUnsentStreamBytes)) {
            writeStderrLine(std::string("LocalAPI: a stream's socket refused its send bounds (") + std::strerror(errno) +
                            "); it is judged by what its peer acknowledges instead");
            self->peerTookAt_ = std::chrono::steady_clock::now();
            self->watchWhatThePeerTakes();
        }
        const std::string early = std::exchange(self->buffer_, {});
        self->streamBytes(early);
    });
}

void LocalAPIConnection::resumeStreamReading() {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this()] {
        if (std::exchange(self->streamReadingStopped_, false)) self->streamBytes({});
    });
}

void LocalAPIConnection::streamBytes(std::string_view bytes) {
    // A stream without a reader of its own still reads, to notice the peer's end, and so does one
    // whose last reply has gone, to let what the peer still sends go.
    if (onStreamBytes_ && !onStreamBytes_(bytes) && !lingering_) {
        streamReadingStopped_ = true;
        return;
    }
    readMore();
}

void LocalAPIConnection::send(std::string bytes) {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        self->enqueue(std::move(bytes), {});
    });
}

void LocalAPIConnection::send(std::string head, std::shared_ptr<const std::string> payload, std::string tail,
                              std::function<void()> written) {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this(), pending = Pending{std::move(head), std::move(written),
                                                                       std::move(payload), std::move(tail)}]() mutable {
        self->enqueue(std::move(pending));
    });
}

void LocalAPIConnection::whenClosed(std::function<void()> hook) {
    {
        std::lock_guard lock(closeHooksLock_);
        if (open_) {
            closeHooks_.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void LocalAPIConnection::close() {
    // Nothing is posted once closed: the server's queue may have stopped for good, and work left
    // on it would hold the connection, and the connection the queue, for ever.
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void LocalAPIConnection::endStream() {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->lastQueued_) self->closeOnStrand();
    });
}

void LocalAPIConnection::refuseAndClose(int status, const char* error) {
    state_ = State::answering;
    LocalAPIReply::Framing framing;
    framing.keepAlive = false;
    // A HEAD's refusal has no body either.
    framing.headRequest = std::string_view(buffer_).starts_with("HEAD ");
    replyAndClose(LocalAPIReply::jsonBytes(status, {{"ok", false}, {"error", error}}, framing));
}

bool LocalAPIConnection::peerHasEnded() {
    if (peerEnded_) return true;
    char byte = 0;
    const ssize_t size = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool LocalAPIConnection::hasUnreadBytes() {
    if (!open_) return false;
    int waiting = 0;
    return ::ioctl(socket_.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

void LocalAPIConnection::refuse(const LocalAPIRequest::LineRefusal& refusal) { refuseAndClose(refusal.status, refusal.error); }

std::optional<std::size_t> LocalAPIConnection::scanHeaderLines() {
    // Each byte is looked at once, as it arrives: a line that settles the request's fate (a
    // request line that cannot be served, bytes no line may hold, a refusal of access) is answered
    // at once, without waiting for the rest of the block.
    for (; searched_ < buffer_.size(); ++searched_) {
        const char c = buffer_[searched_];
        if (c == '\0') {
            refuse({});
            return std::nullopt;
        }
        if (c == '\r') {
            if (searched_ + 1 == buffer_.size()) break;  // its LF may come with the next read
            if (buffer_[searched_ + 1] != '\n') {
                refuse({});
                return std::nullopt;
            }
            continue;
        }
        if (c != '\n') continue;
        // A bare LF is not taken as a line end: a proxy that does not take it either would read
        // other lines than this server.
        if (searched_ == 0 || buffer_[searched_ - 1] != '\r') {
            refuse({});
            return std::nullopt;
        }
        const std::string_view line = std::string_view(buffer_).substr(lineStart_, searched_ - 1 - lineStart_);
        const bool requestLine = lineStart_ == 0;
        lineStart_ = searched_ + 1;
        if (requestLine) {
            if (awaitingFirstLine_) {
                awaitingFirstLine_ = false;
                armDeadline();
            }
            if (const auto refusal = LocalAPIRequest::requestLineRefusal(line)) {
                refuse(*refusal);
                return std::nullopt;
            }
            lineCheck_ = makeLineCheck_ ? makeLineCheck_() : LineCheck{};
        }
        if (lineCheck_) {
            if (auto refusal = lineCheck_(line)) {
                state_ = State::answering;
                replyAndClose(std::move(*refusal));
                return std::nullopt;
            }
        }
        if (!requestLine && line.empty()) {
            ++searched_;
            return lineStart_ - 4;
        }
    }
    if (buffer_.size() > limits_.maxHeader + 3) refuseAndClose(413, "request too large");
    return std::nullopt;
}

bool LocalAPIConnection::takeHeader(std::size_t end) {
    if (end > limits_.maxHeader) {
        refuseAndClose(413, "request too large");
        return false;
    }
    std::string header = buffer_.substr(0, end);
    if (!isValidUTF8(header)) header.clear();
    const auto length = LocalAPIRequest::contentLength(header);
    if (LocalAPIRequest::headerValue(header, "transfer-encoding")) {
        refuseAndClose(length.present ? 501 : 411, length.present ? "transfer-encoding not supported" : "length required");
        return false;
    }
    if (LocalAPIRequest::isMalformed(header)) {
        refuseAndClose(400, "bad request");
        return false;
    }
    if (length.length > limits_.maxBody) {
        refuseAndClose(413, "request too large");
        return false;
    }
    const std::size_t bodyStart = end + headerEnd.size();
    if (buffer_.size() - bodyStart < length.length) {
        const auto request = LocalAPIRequest::parse(header);
        if (request && request->expectsContinue) enqueue("HTTP/1.1 100 Continue\r\n\r\n", {});
    }
    headerEnd_ = end;
    header_ = std::move(header);
    bodyLength_ = static_cast<std::size_t>(length.length);
    return true;
}

void LocalAPIConnection::takeRequests() {
    if (!open_ || state_ != State::reading) return;
    if (!headerEnd_) {
        const auto end = scanHeaderLines();
        if (!end) {
            if (state_ == State::reading && open_) readMore();
            return;
        }
        // Judged once, however many reads the body takes.
        if (!takeHeader(*end)) return;
    }
    const std::size_t bodyStart = *headerEnd_ + headerEnd.size();
    if (buffer_.size() - bodyStart < bodyLength_) {
        readMore();
        return;
    }
    std::string header = std::exchange(header_, {});
    std::string body = buffer_.substr(bodyStart, bodyLength_);
    buffer_.erase(0, bodyStart + bodyLength_);
    searched_ = 0;
    lineStart_ = 0;
    headerEnd_.reset();
    lineCheck_ = {};
    // A request whose peer ended its stream right after it is not run: the peer is gone (a killed
    // client's socket ends with a plain FIN too), and its work would be stopped on the way. Known
    // here, before the request goes anywhere, so the rule holds however fast the route would run,
    // and whatever bytes the peer sent after the request (a CR LF after an HTTP/1.0 body).
    if (peerHasEnded()) {
        closeOnStrand();
        return;
    }
    state_ = State::answering;
    // The application's time does not count against the peer.
    cancelDeadline();
    dispatch_(shared_from_this(), std::move(header), std::move(body));
}

void LocalAPIConnection::readMore() {
    if (readPending_ || !open_) return;
    readPending_ = true;
    socket_.async_read_some(asio::buffer(readBuffer_),
                            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t size) {
                                self->readPending_ = false;
                                if (error && self->state_ == State::answering && self->open_) {
                                    // The client went while its request runs: a killed one's
                                    // socket ends with a FIN as often as with a reset, so both
                                    // end the request's work. The connection closes once a
                                    // reply still given has gone.
                                    self->peerEnded_ = true;
                                    self->hangUp_.request_stop();
                                    return;
                                }
                                if (error) {
                                    // The end of the peer's stream, or a failed read: a request
                                    // still incomplete gets no reply.
                                    self->closeOnStrand();
                                    return;
                                }
                                if (self->state_ == State::streaming) {
                                    // A peer that goes on sending after the last reply (a
                                    // flood) gets no second of it.
                                    if (self->lingering_ && (self->lingered_ += size) > maxLingerBytes) {
                                        self->closeOnStrand();
                                        return;
                                    }
                                    self->streamBytes(std::string_view(self->readBuffer_.data(), size));
                                    return;
                                }
                                self->buffer_.append(self->readBuffer_.data(), size);
                                if (self->state_ == State::answering) {
                                    // Past the bounds of a request the hang-up goes unnoticed
                                    // rather than the buffer growing.
                                    if (self->buffer_.size() <= self->limits_.maxHeader + self->limits_.maxBody)
                                        self->readMore();
                                    return;
                                }
                                self->takeRequests();
                            }));
}

void LocalAPIConnection::enqueue(std::string bytes, std::function<void()> written) {
    enqueue(Pending{std::move(bytes), std::move(written), nullptr, {}});
}

void LocalAPIConnection::enqueue(Pending pending) {
    if (!open_ || lastQueued_) return;
    writes_.push_back(std::move(pending));
    if (!writing_) writeNext();
}

void LocalAPIConnection::setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

void LocalAPIConnection::writeNext() {
    writing_ = true;
    const Pending& next = writes_.front();
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(next.bytes),
                                                    next.payload ? asio::buffer(*next.payload) : asio::const_buffer(),
                                                    asio::buffer(next.tail)};
    // Each part the socket takes of the write is counted as it goes (on the strand, as the
    // write's own steps run there), so that what the peer has acknowledged can be told.
    const auto counted = [self = shared_from_this()](const std::error_code& error, std::size_t transferred) {
        self->acceptedOfWrite_ = transferred;
        return asio::transfer_all()(error, transferred);
    };
    asio::async_write(socket_, buffers, counted,
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t size) {
                          self->writing_ = false;
                          self->bytesAccepted_ += size;
                          self->acceptedOfWrite_ = 0;
                          if (error || !self->open_) {
                              // What is still queued (the callbacks hold the connection) goes
                              // with the connection.
                              self->writes_.clear();
                              self->closeOnStrand();
                              return;
                          }
                          auto written = std::move(self->writes_.front().written);
                          self->writes_.pop_front();
                          if (written) written();
                          if (!self->writes_.empty() && !self->writing_ && self->open_) self->writeNext();
                      }));
}

void LocalAPIConnection::armDeadline() { armDeadline(limits_.idle); }

void LocalAPIConnection::armDeadline(Nanoseconds limit) {
    const std::uint64_t generation = ++deadlineGeneration_;
    deadline_.expires_after(limit);
    deadline_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), generation](std::error_code error) {
        // A wait that was replaced or cancelled, even one whose expiry was already queued, is
        // recognised by its generation.
        auto self = weak.lock();
        if (error || !self || self->deadlineGeneration_ != generation) return;
        self->closeOnStrand();
    }));
}

void LocalAPIConnection::watchWhatThePeerTakes() {
    takenCheck_.expires_after(std::max<Nanoseconds>(limits_.idle / 4, std::chrono::milliseconds(1)));
    takenCheck_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code error) {
        auto self = weak.lock();
        if (error || !self || !self->open_) return;
        // Taken: what the socket accepted less what still waits in it for the peer's
        // acknowledgement. A socket that cannot tell leaves what it accepted to judge by.
        const std::uint64_t accepted = self->bytesAccepted_ + self->acceptedOfWrite_;
        const std::uint64_t unacknowledged = unacknowledgedBytes(self->socket_.native_handle()).value_or(0);
        const std::uint64_t taken = accepted - std::min(unacknowledged, accepted);
        const bool waiting = unacknowledged != 0 || self->writing_;
        const auto now = std::chrono::steady_clock::now();
        if (taken != self->bytesTaken_ || !waiting) {
            self->bytesTaken_ = taken;
            self->peerTookAt_ = now;
        } else if (now - self->peerTookAt_ >= self->limits_.idle) {
            self->closeOnStrand();
            return;
        }
        self->watchWhatThePeerTakes();
    }));
}

void LocalAPIConnection::cancelDeadline() {
    ++deadlineGeneration_;
    deadline_.cancel();
}

void LocalAPIConnection::closeOnStrand() {
    if (!open_.exchange(false)) return;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    cancelDeadline();
    takenCheck_.cancel();
    hangUp_.request_stop();
    // A write in flight still refers to its bytes until it completes (aborted).
    if (!writing_) writes_.clear();
    onStreamBytes_ = nullptr;
    if (onClose_) onClose_();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(closeHooksLock_);
        hooks = std::exchange(closeHooks_, {});
    }
    for (auto& hook : hooks) hook();
}

}  // namespace tessaray
