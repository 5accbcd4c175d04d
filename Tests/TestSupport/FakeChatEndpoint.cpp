/*
 * Runs a small HTTP/1.1 server on a loopback port, with one io thread driving a coroutine per
 * connection. serve() reads a request, replyFor() picks the scripted answer, the request is
 * recorded, and answer() writes the reply with whatever stall, framing or early close it asks for.
 * Test threads share the scripts, records and counters with the io thread under the server's mutex
 * and wait on its condition variable. Sockets, timers and the stall lists belong to the io thread,
 * so release() and stop() post their work there.
 */
#include "FakeChatEndpoint.h"

#include "Support/Clock.h"

#include <asio.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tessaray::testing {

namespace {

using asio::ip::tcp;

// Limits on what a client may send: a longer head makes the read fail, and a larger declared body
// ends the connection before it is read.
constexpr std::size_t maxHeadBytes = 64 * 1024;
constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
constexpr std::size_t chunkBytes = 16 * 1024;

std::string lowered(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Writes lower-case digits without a prefix, as a chunk size line needs: 16384 becomes "4000".
// Sixteen digits are enough for a 64-bit value, and to_chars adds no terminator, so the string is
// built from the end pointer.
std::string hex(std::size_t value) {
    char buffer[20];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
    return std::string(buffer, end);
}

const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// The comparison is exact and relies on parse() having lowered the stored names. When a header is
// repeated, the first one is returned.
std::optional<std::string> FakeChatEndpoint::Request::header(std::string_view lowerCaseName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerCaseName) return value;
    return std::nullopt;
}

FakeChatEndpoint::Reply FakeChatEndpoint::Reply::json(const nlohmann::json& body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

FakeChatEndpoint::Reply FakeChatEndpoint::Reply::text(int status, std::string body, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

FakeChatEndpoint::Reply FakeChatEndpoint::Reply::bytes(std::size_t count, Framing framing) {
    Reply reply;
    reply.body.assign(count, 'x');
    reply.contentType = "application/octet-stream";
    reply.framing = framing;
    return reply;
}

// The location is sent as given, so it may be relative or absolute. The short body is only filler.
FakeChatEndpoint::Reply FakeChatEndpoint::Reply::redirect(std::string location, int status) {
    Reply reply = text(status, "moved");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// Builds a whole, non-streamed completion with one choice. The arguments of a call are dumped to a
// string, because the chat completions format carries them as JSON text inside the JSON. Ids
// restart at call_fake_0 in each completion, so they are unique within one message but not across
// a conversation.
nlohmann::json FakeChatEndpoint::chatCompletion(const std::string& text, const std::vector<ToolCall>& calls) {
    nlohmann::json message = {{"role", "assistant"}, {"content", text}};
    if (!calls.empty()) {
        auto list = nlohmann::json::array();
        for (std::size_t i = 0; i < calls.size(); ++i)
            list.push_back({{"id", "call_fake_" + std::to_string(i)},
                            {"type", "function"},
                            {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments.dump()}}}});
        message["tool_calls"] = std::move(list);
    }
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"model", "fake-model"},
            {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

// Held by shared_ptr because the accept and serve coroutines each keep a reference to it while
// they run. That is also why start() is separate from construction: shared_from_this() works only
// once a shared_ptr owns the object.
struct FakeChatEndpoint::Server : std::enable_shared_from_this<Server> {
    // What one client connection keeps between requests. The buffer can hold bytes that were read
    // beyond the current request, and the next round of serve() starts with them.
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io), stallTimer(io) {}
        tcp::socket socket;
        asio::steady_timer stallTimer;
        std::string buffer;
        std::size_t index = 0;
        bool peerClosed = false;
    };

    std::string prefix;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // A queued responder serves one request and is gone, while a default stays until it is
    // replaced.
    std::map<Route, std::deque<Responder>> queued;
    std::map<Route, Reply> defaults;
    Model model;
    std::vector<Request> requests;
    // Keyed by the position of the request in requests, with the time at which the client was
    // first found to be gone.
    std::map<std::size_t, std::uint64_t> abortedAt;
    std::size_t open = 0, maxOpen = 0, accepted = 0;
    // Used on the io thread only.
    bool released = false;
    bool stopping = false;
    // Weak references, so that these lists do not keep a connection alive after its coroutine has
    // ended.
    std::vector<std::weak_ptr<Connection>> stalled;
    std::vector<std::weak_ptr<Connection>> connections;

    void start() {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The real number is read back after bind.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // The listener is already open and port is already set when the thread starts, so a client
        // can connect as soon as start() returns and port can be read without the lock.
        asio::co_spawn(io, acceptLoop(shared_from_this()), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    // Closes the listener and every connection, lets each coroutine see that and end, and joins
    // the thread once nothing is left to run (the coroutines hold the server, so they must end).
    void stop() {
        // Posted rather than done here, because the io thread may be using these sockets and
        // timers at this moment.
        asio::post(io, [this] {
            stopping = true;
            asio::error_code ignored;
            acceptor.close(ignored);
            for (auto& weak : connections) {
                if (auto connection = weak.lock()) {
                    connection->socket.close(ignored);
                    connection->stallTimer.cancel();
                }
            }
        });
        if (thread.joinable()) thread.join();
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
        for (;;) {
            auto connection = std::make_shared<Connection>(self->io);
            asio::error_code error;
            co_await self->acceptor.async_accept(connection->socket, asio::redirect_error(asio::use_awaitable, error));
            // An accept may have completed just before stop() closed the listener. Without the
            // check on stopping, that connection would miss the closing loop and could keep the io
            // thread running.
            if (error || self->stopping) co_return;
            // Drops the entries of finished connections, so the list does not grow with every
            // connection ever accepted.
            std::erase_if(self->connections, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
            self->connections.push_back(connection);
            {
                std::lock_guard lock(self->mutex);
                // Connection numbers start at 1. The open count rises in the same locked step, so
                // the peak misses no overlap: with two connections open, a third makes maxOpen 3,
                // and it stays 3 after they close.
                connection->index = ++self->accepted;
                self->maxOpen = std::max(self->maxOpen, ++self->open);
            }
            self->changed.notify_all();
            asio::co_spawn(self->io, serve(self, connection), asio::detached);
        }
    }

    // Called once, when serve() leaves its loop, to balance the increment made in acceptLoop().
    void closed(Connection& connection) {
        asio::error_code ignored;
        connection.socket.close(ignored);
        {
            std::lock_guard lock(mutex);
            --open;
        }
        changed.notify_all();
    }

    void noteAbort(std::size_t requestIndex) {
        {
            std::lock_guard lock(mutex);
            // try_emplace keeps the first time if the same request is noted again.
            abortedAt.try_emplace(requestIndex, monotonicNow());
        }
        changed.notify_all();
    }

    // Picks the answer in a fixed order: a queued responder, then the model for chat completions,
    // then the route's default, then a built-in reply. A path outside the two routes gets a 404
    // and uses up nothing from the queues. It runs on the io thread, so a slow responder or model
    // holds up all connections.
    Reply replyFor(const Request& request) {
        std::unique_lock lock(mutex);
        std::optional<Route> route;
        if (request.path == prefix + "/chat/completions") route = Route::chatCompletions;
        if (request.path == prefix + "/models") route = Route::models;
        if (!route) return Reply::text(404, "<html><body>Not Found</body></html>", "text/html");
        auto& waiting = queued[*route];
        if (!waiting.empty()) {
            const Responder responder = std::move(waiting.front());
            waiting.pop_front();
            // Unlocked before the call so that the responder may use the endpoint's own locking
            // methods, such as enqueue(). The request is not yet in requests() at this point.
            lock.unlock();
            return responder(request);
        }
        if (*route == Route::chatCompletions && model) {
            // A copy, because setModel() may replace the model once the lock is released.
            const Model script = model;
            lock.unlock();
            // A body that was not valid JSON reaches the model as null. A returned call becomes a
            // tool call, and no call ends the conversation with "done".
            const auto call = script(request.json.value_or(nlohmann::json()));
            return Reply::json(call ? chatCompletion("", {*call}) : chatCompletion("done"));
        }
        if (const auto found = defaults.find(*route); found != defaults.end()) return found->second;
        if (*route == Route::models) return Reply::json({{"object", "list"}, {"data", {{{"id", "fake-model"}}}}});
        return Reply::json(chatCompletion("ok"));
    }

    // Waits for release() while watching the connection: true when the client closed it first.
    static asio::awaitable<bool> stall(std::shared_ptr<Server> self, std::shared_ptr<Connection> connection) {
        if (self->stopping) co_return true;
        if (self->released) co_return false;
        self->stalled.push_back(connection);
        // The timer never expires by itself. It serves as an event: cancelling it, from the
        // watcher, releaseAll() or stop(), resumes the wait below.
        connection->stallTimer.expires_at(asio::steady_timer::time_point::max());
        // A closed peer shows up only as the result of a read, so a read stays pending for the
        // whole stall. The handlers own the scratch buffer, which keeps it valid until the last
        // read has completed.
        auto scratch = std::make_shared<std::array<char, 512>>();
        // The function refers to itself through a weak pointer, since a shared one would form a
        // cycle and never be freed. The coroutine's own pointer keeps it alive during the stall.
        auto watcher = std::make_shared<std::function<void()>>();
        *watcher = [connection, scratch, weak = std::weak_ptr<std::function<void()>>(watcher)] {
            connection->socket.async_read_some(asio::buffer(*scratch), [connection, scratch, weak](asio::error_code error, std::size_t) {
                // This is the server's own cancel or close and not the client leaving, so
                // peerClosed stays false.
                if (error == asio::error::operation_aborted) return;
                if (error) {
                    connection->peerClosed = true;
                    connection->stallTimer.cancel();
                    return;
                }
                if (auto again = weak.lock()) (*again)();
            });
        };
        (*watcher)();
        asio::error_code ignored;
        // Cancellation arrives as an error, which is ignored because peerClosed tells the reasons
        // apart.
        co_await connection->stallTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (connection->peerClosed) co_return true;
        // Ends the watcher's pending read, which would otherwise compete with serve() for the
        // bytes of the next request.
        connection->socket.cancel(ignored);
        co_return false;
    }

    // Writes all the bytes or reports failure. The bytes are not copied, so the caller must keep
    // them alive until the await returns.
    static asio::awaitable<bool> send(std::shared_ptr<Connection> connection, std::string_view bytes) {
        asio::error_code error;
        co_await asio::async_write(connection->socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
        co_return !error;
    }

    // One chunk without copying its data.
    static asio::awaitable<bool> sendChunk(std::shared_ptr<Connection> connection, std::string_view sizeLine,
                                           std::string_view data) {
        // The size line, the data and the closing line break go out as one gathered write. The
        // explicit 2 leaves out the literal's terminating zero.
        const std::array<asio::const_buffer, 3> parts{asio::buffer(sizeLine.data(), sizeLine.size()),
                                                      asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
        asio::error_code error;
        co_await asio::async_write(connection->socket, parts, asio::redirect_error(asio::use_awaitable, error));
        co_return !error;
    }

    // Writes one reply; false when the client went away before it was complete or the connection
    // must close after it.
    static asio::awaitable<bool> answer(std::shared_ptr<Server> self, std::shared_ptr<Connection> connection,
                                        Reply reply, std::size_t requestIndex) {
        using Framing = Reply::Framing;
        using Stall = Reply::Stall;
        // The connection just closes. This is the server's doing, so no abort is noted.
        if (reply.closeWithoutReply) co_return false;
        if (reply.stall == Stall::beforeHeaders) {
            const bool gone = co_await stall(self, connection);
            if (gone) {
                self->noteAbort(requestIndex);
                co_return false;
            }
        }
        // A view, so that a large body is never copied while a client reads it.
        std::string_view body = reply.body;
        // The connection can be reused only if the client can tell where the body ends.
        // Close-delimited framing ends with the close itself, and a declared length may differ
        // from what is sent.
        bool keepAlive = reply.framing != Framing::closeDelimited && !reply.declaredLength;
        std::string head;
        // The interim responses share one header and go out in the same write as the final head.
        for (const int interim : reply.interimStatuses)
            head += "HTTP/1.1 " + std::to_string(interim) + " Interim\r\n" + reply.interimHeader.first + ": " +
                    reply.interimHeader.second + "\r\n\r\n";
        head += "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
        if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        // A declared length overrides the framing. With a 10-byte body, declaring 4 sends 4 bytes,
        // while declaring 100 sends all 10 and then closes, so the client sees a body cut short.
        if (reply.declaredLength) {
            head += "Content-Length: " + std::to_string(*reply.declaredLength) + "\r\n";
            if (body.size() > *reply.declaredLength) body = body.substr(0, *reply.declaredLength);
        } else if (reply.framing == Framing::contentLength) {
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        } else if (reply.framing == Framing::chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        if (!keepAlive) head += "Connection: close\r\n";
        head += "\r\n";

        // For failures once writing has begun: notes the abort and gives the false that makes
        // serve() close the connection.
        const auto aborted = [&] {
            self->noteAbort(requestIndex);
            return false;
        };
        bool sent = co_await send(connection, head);
        if (!sent) co_return aborted();
        if (reply.stall == Stall::afterHeaders) {
            const bool gone = co_await stall(self, connection);
            if (gone) co_return aborted();
        }
        if (reply.framing == Framing::chunked && !reply.declaredLength) {
            // A 40000-byte body goes out as chunks of 16384, 16384 and 7232 bytes. An empty body
            // skips the loop, as it must, because a chunk of size zero would mean the end of the
            // body.
            for (std::size_t at = 0; at < body.size(); at += chunkBytes) {
                const std::size_t size = std::min(chunkBytes, body.size() - at);
                const std::string sizeLine = hex(size) + "\r\n";
                const std::string_view data = body.substr(at, size);
                sent = co_await sendChunk(connection, sizeLine, data);
                if (!sent) co_return aborted();
            }
        } else {
            sent = co_await send(connection, body);
            if (!sent) co_return aborted();
        }
        // All of the body has been written by now. A chunked reply still lacks its final chunk
        // here, so the client has the data but cannot know that it is complete.
        if (reply.stall == Stall::beforeEnd) {
            const bool gone = co_await stall(self, connection);
            if (gone) co_return aborted();
        }
        if (reply.framing == Framing::chunked && !reply.declaredLength) {
            sent = co_await send(connection, "0\r\n\r\n");
            if (!sent) co_return aborted();
        }
        co_return keepAlive;
    }

    // Expects a head that ends with an empty line, as serve() cuts it, so the first line break is
    // always found. Returns none when the request line does not have two spaces.
    static std::optional<Request> parse(const std::string& head) {
        Request request;
        const auto lineEnd = head.find("\r\n");
        const std::string_view requestLine(head.data(), lineEnd);
        const auto space = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', space + 1);
        if (space == std::string_view::npos || secondSpace == std::string_view::npos) return std::nullopt;
        request.method = std::string(requestLine.substr(0, space));
        // For "GET /v1/models?x=1 HTTP/1.1" the spaces are at 3 and 18, so the target is the 14
        // characters from 4 on, and the path is "/v1/models".
        request.target = std::string(requestLine.substr(space + 1, secondSpace - space - 1));
        request.path = request.target.substr(0, request.target.find('?'));
        std::size_t at = lineEnd + 2;
        while (at < head.size()) {
            const auto end = head.find("\r\n", at);
            // An empty line ends the headers. Lines without a colon are passed over.
            if (end == std::string::npos || end == at) break;
            const std::string_view line(head.data() + at, end - at);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos)
                request.headers.emplace_back(lowered(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
            at = end + 2;
        }
        return request;
    }

    // Handles the requests of one connection one after another until a read fails, the request is
    // unacceptable or answer() says to close. Each way out of the loop leads to closed().
    static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> connection) {
        for (;;) {
            asio::error_code error;
            // The read may take in more than the head. headBytes counts up to and including the
            // empty line, and the rest stays in the buffer as the start of the body.
            const std::size_t headBytes = co_await asio::async_read_until(
                connection->socket, asio::dynamic_buffer(connection->buffer, maxHeadBytes), "\r\n\r\n",
                asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            const std::string head = connection->buffer.substr(0, headBytes);
            connection->buffer.erase(0, headBytes);
            auto request = parse(head);
            if (!request) break;
            // Without a Content-Length header the body counts as empty.
            std::size_t length = 0;
            if (const auto declared = request->header("content-length")) {
                const auto [end, bad] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
                if (bad != std::errc() || length > maxBodyBytes) break;
            }
            if (connection->buffer.size() < length) {
                // Only what is not buffered yet is read: for a length of 100 with 30 bytes already
                // there, 70. Asking for all 100 would wait for bytes the client never sends.
                const std::size_t missing = length - connection->buffer.size();
                co_await asio::async_read(connection->socket, asio::dynamic_buffer(connection->buffer, maxBodyBytes + 1),
                                          asio::transfer_exactly(missing), asio::redirect_error(asio::use_awaitable, error));
                if (error) break;
            }
            request->body = connection->buffer.substr(0, length);
            connection->buffer.erase(0, length);
            // A body that is not JSON, such as the empty one of a GET, is no error: the request is
            // still answered and recorded.
            try {
                request->json = nlohmann::json::parse(request->body);
            } catch (const nlohmann::json::exception&) {
            }
            request->connection = connection->index;
            request->receivedAt = monotonicNow();
            Reply reply = self->replyFor(*request);
            std::size_t requestIndex;
            {
                std::lock_guard lock(self->mutex);
                // The index is taken in the same locked step as the append, so it matches the
                // position in requests(). Recording comes before answering, so that a test can see
                // the request while its reply is stalled.
                requestIndex = self->requests.size();
                self->requests.push_back(std::move(*request));
            }
            self->changed.notify_all();
            const bool again = co_await answer(self, connection, std::move(reply), requestIndex);
            if (!again) break;
        }
        self->closed(*connection);
    }

    void releaseAll() {
        // The flag stays set, so replies that would stall after this go straight through.
        released = true;
        for (auto& weak : stalled)
            if (auto connection = weak.lock()) connection->stallTimer.cancel();
        stalled.clear();
    }
};

FakeChatEndpoint::FakeChatEndpoint(std::string prefix) : server_(std::make_shared<Server>()) {
    server_->prefix = std::move(prefix);
    server_->start();
}

// Returns only after the io thread has ended, so no responder or model runs after the endpoint is
// gone.
FakeChatEndpoint::~FakeChatEndpoint() { server_->stop(); }

std::uint16_t FakeChatEndpoint::port() const { return server_->port; }

// Includes the prefix, so a client reaches the routes by appending "/chat/completions" or
// "/models".
std::string FakeChatEndpoint::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(server_->port) + server_->prefix;
}

void FakeChatEndpoint::enqueue(Route route, Reply reply) {
    // The fixed reply becomes a responder, so both kinds share one queue and keep their order.
    enqueue(route, [reply = std::move(reply)](const Request&) { return reply; });
}

void FakeChatEndpoint::enqueue(Route route, Responder responder) {
    std::lock_guard lock(server_->mutex);
    server_->queued[route].push_back(std::move(responder));
}

void FakeChatEndpoint::setDefault(Route route, Reply reply) {
    std::lock_guard lock(server_->mutex);
    // Used once the route's queue is empty and, for chat completions, only while no model is set.
    server_->defaults[route] = std::move(reply);
}

void FakeChatEndpoint::setModel(Model model) {
    std::lock_guard lock(server_->mutex);
    server_->model = std::move(model);
}

// Must not be called from a responder or a model: they run on the io thread, which would then wait
// for a handler that only it can run.
void FakeChatEndpoint::release() {
    std::promise<void> done;
    asio::post(server_->io, [this, &done] {
        server_->releaseAll();
        done.set_value();
    });
    // Waiting makes the release take effect before the caller goes on, and keeps done alive while
    // the handler refers to it.
    done.get_future().wait();
}

std::vector<FakeChatEndpoint::Request> FakeChatEndpoint::requests() const {
    std::lock_guard lock(server_->mutex);
    // Returns a copy, since the io thread may append to the original as soon as the lock is
    // released.
    return server_->requests;
}

std::size_t FakeChatEndpoint::requestCount() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests.size();
}

bool FakeChatEndpoint::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(server_->mutex);
    // True at once if enough requests have already arrived. The count is of all requests since the
    // start, not of those that come after the call.
    return server_->changed.wait_for(lock, timeout, [&] { return server_->requests.size() >= count; });
}

std::size_t FakeChatEndpoint::openConnections() const {
    std::lock_guard lock(server_->mutex);
    return server_->open;
}

std::size_t FakeChatEndpoint::maxOpenConnections() const {
    std::lock_guard lock(server_->mutex);
    return server_->maxOpen;
}

std::size_t FakeChatEndpoint::acceptedConnections() const {
    std::lock_guard lock(server_->mutex);
    return server_->accepted;
}

// The index is the zero-based position in requests(). None means that no abort has been noticed,
// which takes a failed write or a close during a stall.
std::optional<std::uint64_t> FakeChatEndpoint::clientAbortedAt(std::size_t index) const {
    std::lock_guard lock(server_->mutex);
    const auto found = server_->abortedAt.find(index);
    if (found == server_->abortedAt.end()) return std::nullopt;
    return found->second;
}

bool FakeChatEndpoint::waitForAbort(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout, [&] { return server_->abortedAt.count(index) > 0; });
}

}  // namespace tessaray::testing
