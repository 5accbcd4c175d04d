/*
 * Runs many requests at once over one framed JSON socket. request() files an entry under a new id,
 * queues its frame and sleeps; one writer coroutine sends the frames in order, while one reader
 * coroutine matches replies to entries by id and queues events for nextEvent(). finish() gives an
 * entry its reply or failure and wakes its caller. The loops and the callers share the queues and
 * failure fields without a lock, so they must run on the socket's executor, one at a time.
 */
#include "service_connection.h"

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <utility>

#include "device_services.h"
#include "json_nesting.h"

namespace tessaray_engine::device_services {

using asio::awaitable;
using asio::use_awaitable;
using nlohmann::json;

[[noreturn]] void badReply(std::string_view service, std::string message) {
  throw DeviceServicesError(DeviceServicesErrorKind::badReply, std::string(service) + ": " + std::move(message));
}

namespace {

// Far deeper than any message of the protocol, shallow enough to refuse a hostile nesting.
constexpr int jsonDepthLimit = 64;
// When this many events are unread, each new one pushes out the oldest, so a slow reader loses
// events instead of growing the queue.
constexpr std::size_t eventQueueLimit = 1024;

// A code not named here counts as refused, and so does the empty code of a reply that gave none.
DeviceServicesErrorKind kindForCode(std::string_view code) {
  if (code == "unknown_device") return DeviceServicesErrorKind::deviceNotFound;
  if (code == "keyboard_unavailable" || code == "notifications_unavailable") {
    return DeviceServicesErrorKind::serviceUnavailable;
  }
  return DeviceServicesErrorKind::refused;
}

// The big-endian prefix counts the body alone: 258 bytes give 00 00 01 02. request() calls this
// before it files its entry, so an oversized message leaves nothing behind in the map or the
// queue.
std::string frameOf(const json& message) {
  const std::string body = message.dump();
  if (body.size() > serviceFrameLimit) {
    throw DeviceServicesError(DeviceServicesErrorKind::refused, "request exceeds the frame limit");
  }
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
  frame += body;
  return frame;
}

// The reply's result, or its error as DeviceServicesError.
json resultOf(std::string_view service, const json& reply) {
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) badReply(service, "reply without ok");
  if (ok->get<bool>()) {
    const auto result = reply.find("result");
    // An operation with nothing to return may leave the result out.
    if (result == reply.end()) return json::object();
    if (!result->is_object()) badReply(service, "result is not an object");
    return *result;
  }
  std::string code;
  std::string message;
  const auto error = reply.find("error");
  if (error != reply.end() && error->is_object()) {
    if (const auto c = error->find("code"); c != error->end() && c->is_string()) code = c->get<std::string>();
    if (const auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
  }
  // The code stands in for a missing message and a general sentence for both, so the error has
  // some text in each case.
  if (message.empty()) message = code.empty() ? std::string(service) + " refused the request" : code;
  throw DeviceServicesError(kindForCode(code), std::move(message));
}

// The frame's JSON, or a discarded value when it is not JSON or nests too deeply.
json parseBounded(const std::string& body) {
  if (nestsDeeperThan(body, jsonDepthLimit)) return json(json::value_t::discarded);
  // With exceptions off, bad JSON gives a discarded value, which is not an object; the one
  // is_object() test in readLoop() thus catches bad text and deep nesting alike.
  return json::parse(body, nullptr, false);
}

// The failure of a request that was written when its connection ended: it may have been taken.
std::exception_ptr unanswered(const std::exception_ptr& failure) {
  // Only a system_error becomes RequestUnanswered. Other failures, such as that of badReply(),
  // pass through unchanged and keep their own reason.
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return std::make_exception_ptr(RequestUnanswered(error.code(), error.what()));
  } catch (...) {
    return failure;
  }
}

}  // namespace

// One request from queueing to outcome. The map, the write queue, the writer and the waiting
// caller share it, so each can let go in its own time.
struct ServiceConnection::Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor) {}

  std::uint64_t id = 0;
  std::string frame;
  // Set once the whole frame is out; it decides whether a lost connection is reported as
  // RequestUnanswered.
  bool written = false;
  bool abandoned = false;
  bool finished = false;
  json reply;
  std::exception_ptr failure;
  AsyncEvent done;
};

ServiceConnection::ServiceConnection(Socket socket, std::string serviceName)
    : socket_(std::move(socket)), serviceName_(std::move(serviceName)), eventsChanged_(socket_.get_executor()) {}

awaitable<std::shared_ptr<ServiceConnection>> ServiceConnection::open(Socket socket, std::string serviceName) {
  auto connection = std::make_shared<ServiceConnection>(std::move(socket), serviceName);
  // Needs shared_from_this(), so it cannot run in the constructor. It must come before the
  // greeting, whose reply the reader delivers.
  connection->startReader();
  try {
    const json hello{{"protocol", serviceProtocolVersion}, {"service", serviceName}};
    const json answer = co_await connection->request("hello", hello);
    const auto protocol = answer.find("protocol");
    const auto service = answer.find("service");
    if (protocol == answer.end() || *protocol != serviceProtocolVersion || service == answer.end() ||
        *service != serviceName) {
      badReply(serviceName, "unexpected greeting");
    }
  } catch (...) {
    // The reader coroutine owns the connection too, so letting go of our pointer would not end it.
    connection->close();
    throw;
  }
  co_return connection;
}

void ServiceConnection::startReader() {
  asio::co_spawn(socket_.get_executor(), readLoop(shared_from_this()), asio::detached);
}

void ServiceConnection::startWriter() {
  if (writing_) return;
  // Set before the coroutine first runs, so a second request made meanwhile does not start another
  // writer and mix two frames.
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), writeLoop(shared_from_this()), asio::detached);
}

awaitable<json> ServiceConnection::request(std::string_view op, json arguments) {
  if (closed_) throw std::system_error(asio::error::bad_descriptor);
  // After the read side alone has ended, a request still gets past here; the writer sends it and
  // then fails it.
  if (writeFailure_) std::rethrow_exception(writeFailure_);
  auto pending = std::make_shared<Pending>(socket_.get_executor());
  pending->id = nextId_++;
  // Arguments that are no object are replaced by an empty one. id and op are set afterwards, so
  // they win over members of the same name.
  json message = arguments.is_object() ? std::move(arguments) : json::object();
  message["id"] = pending->id;
  message["op"] = op;
  pending->frame = frameOf(message);
  pending_.emplace(pending->id, pending);
  writeQueue_.push_back(pending);
  startWriter();

  // The finished flag, not the wake-up, decides when the wait is over.
  try {
    while (!pending->finished) co_await pending->done.wait();
  } catch (...) {
    // The flag makes the writer skip a frame still queued; erasing the entry makes a late reply
    // find no match.
    pending->abandoned = true;
    pending_.erase(pending->id);
    throw;
  }
  if (pending->failure) std::rethrow_exception(pending->failure);
  co_return resultOf(serviceName_, pending->reply);
}

awaitable<json> ServiceConnection::nextEvent() {
  bool waited = false;
  for (;;) {
    if (!events_.empty()) {
      json event = std::move(events_.front());
      events_.pop_front();
      co_return event;
    }
    // closed_ is tested before readFailure_ because close() makes the reader fail as well. The
    // error tells whether the close came during this call or before it.
    if (closed_) throw std::system_error(waited ? asio::error::operation_aborted : asio::error::bad_descriptor);
    if (readFailure_) std::rethrow_exception(readFailure_);
    co_await eventsChanged_.wait();
    waited = true;
  }
}

void ServiceConnection::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
  const auto aborted = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
  writeQueue_.clear();
  // Walks a copy, since finish() erases from pending_ and would upset the iteration.
  for (auto pending = pending_; auto& [id, entry] : pending) {
    finish(*entry, {}, entry->written ? unanswered(aborted) : aborted);
  }
  eventsChanged_.notify();
}

void ServiceConnection::finish(Pending& pending, json reply, std::exception_ptr failure) {
  // The first outcome wins: the writer, the reader and close() can each come to an entry that
  // another has settled.
  if (pending.finished) return;
  pending.finished = true;
  pending.reply = std::move(reply);
  pending.failure = std::move(failure);
  pending_.erase(pending.id);
  pending.done.notify();
}

awaitable<void> ServiceConnection::writeLoop(std::shared_ptr<ServiceConnection> self) {
  while (!self->writeQueue_.empty()) {
    std::shared_ptr<Pending> pending = std::move(self->writeQueue_.front());
    self->writeQueue_.pop_front();
    if (pending->abandoned || pending->finished) continue;
    std::exception_ptr failure;
    try {
      co_await asio::async_write(self->socket_, asio::buffer(pending->frame), use_awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A frame cut short cannot be followed by another: the connection is done for sending.
      // (A bad frame read meanwhile has already said why, and keeps its word.)
      if (!self->writeFailure_) self->writeFailure_ = failure;
      // Reported as the plain error, not as RequestUnanswered, because the frame did not go out
      // whole.
      self->finish(*pending, {}, failure);
      for (auto& queued : self->writeQueue_) self->finish(*queued, {}, failure);
      self->writeQueue_.clear();
      break;
    }
    pending->written = true;
    // A request sent after the read side ended can never be answered.
    if (self->readFailure_) self->finish(*pending, {}, self->readFailure_);
  }
  // Nothing is awaited between the last look at the queue and this line, so a request cannot be
  // queued unseen; the next one starts a new writer.
  self->writing_ = false;
}

awaitable<void> ServiceConnection::readLoop(std::shared_ptr<ServiceConnection> self) {
  std::exception_ptr failure;
  // Tells a broken stream from a socket that merely ended.
  bool fatal = false;
  try {
    for (;;) {
      std::array<unsigned char, 4> header{};
      co_await asio::async_read(self->socket_, asio::buffer(header), use_awaitable);
      const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                   (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
      // Tested before the body is allocated, so a header cannot demand more memory than the limit.
      if (length < 1 || length > serviceFrameLimit) {
        fatal = true;
        badReply(self->serviceName_, "frame length out of bounds");
      }
      std::string body(length, '\0');
      co_await asio::async_read(self->socket_, asio::buffer(body), use_awaitable);
      json message = parseBounded(body);
      if (!message.is_object()) {
        fatal = true;
        badReply(self->serviceName_, "frame is not a JSON object");
      }
      self->dispatch(std::move(message));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  self->readEnded(failure, fatal);
}

void ServiceConnection::dispatch(json message) {
  // A string event takes precedence over an id, and nextEvent() hands out only messages that
  // passed this test.
  if (const auto event = message.find("event"); event != message.end() && event->is_string()) {
    if (events_.size() == eventQueueLimit) events_.pop_front();
    events_.push_back(std::move(message));
    eventsChanged_.notify();
    return;
  }
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return;  // not an answer to anything of ours
  const auto pending = pending_.find(id->get<std::uint64_t>());
  if (pending == pending_.end()) return;  // abandoned by its caller
  finish(*pending->second, std::move(message), nullptr);
}

void ServiceConnection::readEnded(std::exception_ptr failure, bool fatal) {
  readFailure_ = failure;
  if (fatal) {
    // The stream cannot be trusted past a bad frame: stop sending too.
    writeFailure_ = failure;
    std::error_code ignored;
    socket_.close(ignored);
  }
  // Without a bad frame, entries not yet written stay: the sending side may still work, and the
  // writer settles them.
  for (auto pending = pending_; auto& [id, entry] : pending) {
    if (entry->written) {
      finish(*entry, {}, unanswered(failure));
    } else if (fatal) {
      finish(*entry, {}, failure);
    }
  }
  eventsChanged_.notify();
}

}  // namespace tessaray_engine::device_services
