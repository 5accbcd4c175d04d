#include "LocalAPIConnection.h"

#include "LocalAPIReply.h"
#include "LocalAPIRequest.h"
#include "Support/UTF8.h"

namespace tessaray {
namespace {

constexpr std::string_view headerEnd = "\r\n\r\n";

}  // namespace

LocalAPIConnection::LocalAPIConnection(std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket,
                                       Limits limits, Dispatch dispatch, std::function<void()> onClose)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      deadline_(strand_),
      limits_(limits),
      dispatch_(std::move(dispatch)),
      onClose_(std::move(onClose)) {
    std::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    if (!error) peerAddress_ = peer.address().to_string();
}

LocalAPIConnection::~LocalAPIConnection() {
    if (open_.exchange(false) && onClose_) onClose_();
}

void LocalAPIConnection::start() {
    asio::post(strand_, [self = shared_from_this()] {
        self->armDeadline();
        self->takeRequests();
    });
}

void LocalAPIConnection::reply(std::string bytes) {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        self->armDeadline();
        self->enqueue(std::move(bytes), [self] {
            if (self->state_ != State::answering) return;
            self->state_ = State::reading;
            self->armDeadline();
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
            self->armDeadline(std::chrono::seconds(1));
            self->readMore();
        });
    });
}

void LocalAPIConnection::beginStream() {
    asio::post(strand_, [self = shared_from_this()] {
        self->state_ = State::streaming;
        self->cancelDeadline();
        self->buffer_.clear();
        self->readMore();
    });
}

void LocalAPIConnection::send(std::string bytes) {
    if (!open_) return;
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        self->enqueue(std::move(bytes), {});
    });
}

void LocalAPIConnection::close() {
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void LocalAPIConnection::takeRequests() {
    if (!open_ || state_ != State::reading) return;
    const std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    const std::size_t end = buffer_.find(headerEnd, from);
    if (end == std::string::npos) {
        searched_ = buffer_.size();
        if (buffer_.size() > limits_.maxHeader + 3) {
            replyAndClose(LocalAPIReply::jsonBytes(413, {{"ok", false}, {"error", "request too large"}}, {}, false));
            state_ = State::answering;
            return;
        }
        readMore();
        return;
    }
    searched_ = end;
    if (end > limits_.maxHeader) {
        state_ = State::answering;
        replyAndClose(LocalAPIReply::jsonBytes(413, {{"ok", false}, {"error", "request too large"}}, {}, false));
        return;
    }
    std::string header = buffer_.substr(0, end);
    if (!isValidUTF8(header)) header.clear();
    const auto length = LocalAPIRequest::contentLength(header);
    if (length.malformed) {
        state_ = State::answering;
        replyAndClose(LocalAPIReply::jsonBytes(400, {{"error", "bad request"}}, {}, false));
        return;
    }
    if (length.length > limits_.maxBody) {
        state_ = State::answering;
        replyAndClose(LocalAPIReply::jsonBytes(413, {{"ok", false}, {"error", "request too large"}}, {}, false));
        return;
    }
    const std::size_t bodyStart = end + headerEnd.size();
    if (buffer_.size() - bodyStart < length.length) {
        readMore();
        return;
    }
    std::string body = buffer_.substr(bodyStart, length.length);
    buffer_.erase(0, bodyStart + length.length);
    searched_ = 0;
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
                                if (error) {
                                    // The end of the peer's stream, or a failed read: a request
                                    // still incomplete gets no reply.
                                    self->closeOnStrand();
                                    return;
                                }
                                if (self->state_ == State::streaming) {
                                    self->readMore();
                                    return;
                                }
                                self->buffer_.append(self->readBuffer_.data(), size);
                                self->takeRequests();
                            }));
}

void LocalAPIConnection::enqueue(std::string bytes, std::function<void()> written) {
    if (!open_) return;
    writes_.push_back({std::move(bytes), std::move(written)});
    if (!writing_) writeNext();
}

void LocalAPIConnection::writeNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t) {
                          self->writing_ = false;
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
    // A write in flight still refers to its bytes until it completes (aborted).
    if (!writing_) writes_.clear();
    if (onClose_) onClose_();
}

}  // namespace tessaray
