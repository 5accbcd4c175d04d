#pragma once

#include "LocalAPIAdmission.h"
#include "LocalAPIConnection.h"
#include "LocalAPIFrameFanout.h"
#include "LocalAPIPhone.h"
#include "LocalAPIRequest.h"
#include "LocalAPISlots.h"
#include "LocalAPIViewerInput.h"

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {

class Executor;
class WorkerPool;
class LocalAPIRoutes;
class LocalAPIStreams;

// The application's local HTTP/1.1 server. One thread runs its asio io_context ("the server
// queue"): the listener, every connection, request reading and the replies that need no
// application state. Routes, frames and every slot run on the main executor. The process has one
// (`shared()`); tests and the benchmark make their own with their own options.
class LocalAPIServer {
public:
    struct Options {
        // Runs the routes and the frame replies; the process's main executor when none. Must
        // outlive the server's work.
        Executor* mainExecutor = nullptr;
        // Reads request bodies, which can be large, away from the main thread and the server
        // queue; a pool of the server's own when none. Must outlive the server's work.
        Executor* bodyExecutor = nullptr;
        LocalAPIConnection::Limits limits;
        // Connections that send requests (of which connections from other machines that have
        // not presented the token may hold only a part, a few per address), and, apart from
        // them, connections that carry a stream (MJPEG replies and WebSocket viewers), so that
        // viewers never take the place of requests.
        LocalAPIAdmission::Limits connections;
        std::size_t maxStreams = 16;
        // Binds each request's control client and touch mode to the phone steps; the shared step
        // executor and gesture macros when none.
        LocalAPIPhoneFactory phoneFactory;
        // Where docs/API.md is looked for; the running program's folders when none.
        std::optional<std::vector<std::filesystem::path>> docsCandidates;
        // The token remote peers present; the user-defaults store's when none.
        std::function<std::string()> accessToken;
        // Binds a WebSocket command's control client for its direct touches, taps and keys; the
        // control client itself when none.
        LocalAPIViewerInputFactory viewerInputFactory;
    };

    // Hand-offs to the stream owners. A WebSocket hand-off answers true once its handshake
    // succeeded (it owns the connection then) and has replied itself when it answers false.
    using WebSocketHandoff =
        std::function<bool(const std::string& header, const std::shared_ptr<LocalAPIConnection>& connection)>;
    using StreamHandoff = std::function<void(const std::shared_ptr<LocalAPIConnection>& connection)>;

    static LocalAPIServer& shared();

    explicit LocalAPIServer(Options options);
    ~LocalAPIServer();
    LocalAPIServer(const LocalAPIServer&) = delete;
    LocalAPIServer& operator=(const LocalAPIServer&) = delete;

    // Filled before start(); read on the main executor only.
    LocalAPISlots& slots();
    // The live streams' subscriber tables: the mirror's JPEG frames and the H.264 encoder's packets
    // go here. Any thread.
    LocalAPIFrameFanout& frames();
    // The same tables' producer side, any thread: stream encoding runs only while a table has
    // subscribers.
    bool hasH264Subscribers() const { return frames_->hasH264Subscribers(); }
    bool hasFrameSubscribers() const { return frames_->hasFrameSubscribers(); }
    void pushFrame(std::string jpeg) { frames_->pushFrame(std::move(jpeg)); }
    void pushH264Frame(std::string packet) { frames_->pushH264Frame(std::move(packet)); }
    // Off: listen on 127.0.0.1 and serve loopback peers that name a loopback Host only. On:
    // listen on every interface, IPv4 and IPv6; other peers present the access token (a refusal
    // says "WWW-Authenticate: Bearer" and, as every refusal, ends its connection). Set before
    // start().
    std::atomic<bool> allowRemote{false};
    // Installed before start() by the owner of the studio page; empty: none. The stream hand-offs
    // are the server's own live streams unless replaced.
    std::optional<std::string> studioPage;
    WebSocketHandoff webSocketHandoff;
    StreamHandoff mjpegHandoff;

    // Listens on `port` (0: one the kernel picks), replacing a listener unless it already
    // listens on that port. Failures are logged. Main thread.
    void start(std::uint16_t port);
    // Stops listening; open connections stay.
    void stop();
    bool isRunning() const { return running_.load(); }
    std::uint16_t port() const { return port_.load(); }
    // The port actually bound (differs from port() after start(0)); 0 without a listener.
    std::uint16_t boundPort() const { return boundPort_.load(); }

    // What the main executor's tasks share with the server: they may outlive it.
    struct Core;

private:

    void runOnServerQueue(std::function<void()> work);
    void accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    void dispatch(const std::shared_ptr<LocalAPIConnection>& connection, LocalAPIAdmission::Place& place,
                  std::string header, std::string body);
    // False once the streams are at their bound: the connection got its 503 and closes.
    bool admitStream(const std::shared_ptr<LocalAPIConnection>& connection);
    // Moves the connection from the request connections' places to the streams' count.
    void countAsStream(const std::shared_ptr<LocalAPIConnection>& connection, LocalAPIAdmission::Place& place);

    // Shared with the connections, which may outlive the server in a task that still replies.
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<LocalAPIFrameFanout> frames_;
    std::shared_ptr<LocalAPIStreams> streams_;
    // The pool that reads request bodies unless the options name an executor; the tasks on it
    // hold it.
    std::shared_ptr<WorkerPool> bodyPool_;
    Executor& bodies_;
    const std::shared_ptr<LocalAPIAdmission> admission_;
    const std::size_t maxStreams_;
    const LocalAPIConnection::Limits limits_;
    Executor& main_;
    std::shared_ptr<std::atomic<std::size_t>> streamCount_ = std::make_shared<std::atomic<std::size_t>>(0);
    // Server queue only.
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::weak_ptr<LocalAPIConnection>> connections_;
    // Accepting failed, and the line saying so was written.
    bool acceptFailing_ = false;
    std::atomic<bool> running_{false};
    std::atomic<std::uint16_t> port_{8090};
    std::atomic<std::uint16_t> boundPort_{0};
    std::thread thread_;
};

}  // namespace tessaray
