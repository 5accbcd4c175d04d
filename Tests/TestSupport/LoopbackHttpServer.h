#pragma once

#include "Support/Clock.h"
#include "Support/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray::testing {

// An HTTP/1.1 server on 127.0.0.1 and a port the kernel picks, for tests that need a real peer.
// Like the engine's control API it reads one request per connection, answers it (or not) and
// closes the connection. It records every request, answers scripted replies (first the queued
// ones, in order, then the handler's), and can delay a reply, hold it until released, or drop the
// connection without one. Each connection has a thread of its own; stop() ends them all.
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string path;  // the target up to "?"
        // Names lower-cased, values trimmed, in arrival order.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::size_t connection = 0;
        std::uint64_t receivedAt = 0;  // monotonicNow() when the whole request had arrived
        std::uint64_t repliedAt = 0;   // monotonicNow() as the reply began to be written; 0 without one

        std::optional<std::string> header(std::string_view lowerCaseName) const;
    };

    struct Reply {
        int status = 200;
        std::string body = "{\"ok\": true}";
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        Nanoseconds delay{0};  // waited before answering
        bool hold = false;     // wait until releaseHeld() (or stop())
        bool drop = false;     // close the connection without a reply
    };

    using Handler = std::function<Reply(const Request&)>;

    // Listens at once; throws std::system_error when it cannot.
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    // Answers every request without a queued reply; the default answers 200 {"ok": true}.
    void setHandler(Handler handler);
    void enqueueReply(Reply reply);
    // Lets every held reply go, and those held later too.
    void releaseHeld();

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Connections open at this moment (a client that gave up on a held reply has closed its own).
    std::size_t openConnections() const;

    // Closes the listener and every connection (held and delayed replies are not sent), joins the
    // threads. Idempotent.
    void stop();

private:
    void acceptLoop();
    void serve(UniqueFd connection, std::size_t index);
    bool waitBeforeReply(const Reply& reply, int fd);
    void forget(int fd);

    static constexpr std::size_t maxHeaderBytes = 64 * 1024;
    static constexpr std::size_t maxBodyBytes = 8 * 1024 * 1024;

    UniqueFd listener_;
    UniqueFd wakeFd_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    std::deque<Reply> queued_;
    std::vector<Request> requests_;
    std::vector<int> openFds_;
    std::size_t accepted_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;
};

}  // namespace tessaray::testing
