#include "LocalAPIServer.h"

#include "LocalAPIAccess.h"
#include "LocalAPIFrameInfo.h"
#include "LocalAPIHelp.h"
#include "LocalAPIParameters.h"
#include "LocalAPIRemoteAccess.h"
#include "LocalAPITickets.h"
#include "Support/Clock.h"
#include "LocalAPIReply.h"
#include "LocalAPIRoutes.h"
#include "LocalAPIStandbyJPEG.h"
#include "LocalAPIStreams.h"
#include "LocalAPIViewerCommands.h"
#include "LocalAPIViewerCommandsQueue.h"
#include "LocalAPIWebSocketHandshake.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Support/Executor.h"
#include "Support/StderrLine.h"
#include "Support/Task.h"
#include "Support/TextTrim.h"
#include "WorkflowLocalAPIPhone.h"

#include <pthread.h>

#include <fstream>
#include <future>
#include <iterator>

namespace tessaray {

struct LocalAPIServer::Core {
    LocalAPISlots slots;
    std::unique_ptr<LocalAPIRoutes> routes;
    std::function<std::string()> accessToken;
    LocalAPITickets tickets;
    std::shared_ptr<LocalAPIFrameFanout> frames = std::make_shared<LocalAPIFrameFanout>();
    LocalAPIPhoneFactory phoneFactory;
    LocalAPIViewerInputFactory viewerInputFactory;
};

namespace {

std::string notFound(const std::string& path, const LocalAPIReply::Framing& framing) {
    return LocalAPIReply::jsonBytes(404, {{"ok", false}, {"error", "not found"}, {"path", path}, {"hint", "GET /v1"}},
                                    framing);
}

// The reply, and the connection's end after it when the request asked for one.
void answer(const std::shared_ptr<LocalAPIConnection>& connection, const LocalAPIReply::Framing& framing,
            std::string bytes) {
    if (framing.keepAlive) {
        connection->reply(std::move(bytes));
    } else {
        connection->replyAndClose(std::move(bytes));
    }
}

// The last reply of a request refused access.
std::string refusalBytes(LocalAPIAccess::Verdict verdict, bool headRequest) {
    LocalAPIReply::Framing refused;
    refused.keepAlive = false;
    refused.headRequest = headRequest;
    if (verdict == LocalAPIAccess::Verdict::tokenRequired) refused.extraHeaders = "WWW-Authenticate: Bearer\r\n";
    const auto refusal = LocalAPIAccess::refusal(verdict);
    return refusal ? LocalAPIReply::jsonBytes(refusal->status, refusal->json, refused) : std::string();
}

// The width of a JPEG frame request: the first of "maxwidth", "max_width", "w" that is present.
std::int64_t jpegWidth(const LocalAPIRequest::Query& query) {
    for (const char* key : {"maxwidth", "max_width", "w"}) {
        const auto it = query.find(key);
        if (it != query.end()) return LocalAPIFrameInfo::decimalInteger(it->second).value_or(720);
    }
    return 720;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return bytes;
}

Task<> sendJPEG(std::shared_ptr<LocalAPIServer::Core> core, std::shared_ptr<LocalAPIConnection> connection,
                std::int64_t width, LocalAPIReply::Framing framing) {
    std::optional<std::string> body;
    if (core->slots.rawFrameProvider) body = core->slots.rawFrameProvider(width);
    if (!body && core->slots.frameProvider) {
        if (const auto path = core->slots.frameProvider(width, "jpg")) body = readFile(*path);
    }
    const std::string& jpeg = body ? *body : LocalAPIStandbyJPEG::data();
    answer(connection, framing, LocalAPIReply::rawBytes(200, "image/jpeg", jpeg, framing));
    co_return;
}

// Reads the body where it starts (the body executor), and routes on the main executor. `bodyPool` is
// the pool it may start on, held until then.
Task<> sendRoute(std::shared_ptr<WorkerPool> bodyPool, Executor& main, std::shared_ptr<LocalAPIServer::Core> core,
                 std::shared_ptr<LocalAPIConnection> connection, LocalAPIRequest request, std::string body,
                 LocalAPIReply::Framing framing, std::stop_token hangUp) {
    auto document = LocalAPIRoutes::readBody(request.method, request.path, body);
    body = {};
    co_await resumeOn(main);
    // Let go of the pool off its own threads: the last hold would join them.
    bodyPool.reset();
    auto routed = core->routes->route(std::move(request.method), std::move(request.path), std::move(request.query),
                                      std::move(document), std::move(hangUp));
    LocalAPIReply reply;
    try {
        reply = co_await std::move(routed);
    } catch (const CancellationError&) {
        connection->close();
        throw;
    } catch (const std::exception& error) {
        writeStderrLine(std::string("LocalAPI: route failed: ") + error.what());
        reply = {500, {{"ok", false}, {"error", "internal error"}}};
    }
    answer(connection, framing, LocalAPIReply::jsonBytes(reply.status, reply.json, framing));
}

Task<> runViewerCommand(std::weak_ptr<LocalAPIServer::Core> weak, nlohmann::json command,
                        LocalAPIViewerInputFactory inputFactory) {
    const auto core = weak.lock();
    if (!core) co_return;
    co_await LocalAPIViewerCommands::run(std::move(command), core->slots, std::move(inputFactory), core->phoneFactory,
                                         *core->frames);
}

}  // namespace

LocalAPIServer& LocalAPIServer::shared() {
    static LocalAPIServer server{Options{}};
    return server;
}

LocalAPIServer::LocalAPIServer(Options options)
    : io_(std::make_shared<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      core_(std::make_shared<Core>()),
      frames_(core_->frames),
      bodyPool_(options.bodyExecutor ? nullptr
                                     : std::make_shared<WorkerPool>("tessaray.local-api.bodies", 2, QueuePriority::userInitiated)),
      bodies_(options.bodyExecutor ? *options.bodyExecutor : *bodyPool_),
      admission_(LocalAPIAdmission::create(options.connections)),
      maxStreams_(options.maxStreams),
      limits_(options.limits),
      main_(options.mainExecutor ? *options.mainExecutor : MainExecutor::get()) {
    core_->phoneFactory = options.phoneFactory ? std::move(options.phoneFactory) : WorkflowLocalAPIPhone::factory();
    core_->viewerInputFactory = options.viewerInputFactory ? std::move(options.viewerInputFactory)
                                                           : LocalAPIViewerInputFactory(&LocalAPIViewerInput::forClient);
    core_->routes = std::make_unique<LocalAPIRoutes>(
        core_->slots, core_->phoneFactory,
        options.docsCandidates ? std::move(*options.docsCandidates) : LocalAPIHelp::processDocsCandidates());
    core_->accessToken = options.accessToken ? std::move(options.accessToken) : [] {
        return LocalAPIRemoteAccess::accessToken(*UserDefaults::standard());
    };
    LocalAPIStreams::Dependencies streams;
    streams.frames = core_->frames;
    streams.pushPool = std::make_shared<WorkerPool>("tessaray.local-api.streams", 2, QueuePriority::userInteractive);
    streams.mainExecutor = &main_;
    const std::weak_ptr<Core> weakCore = core_;
    streams.firstJPEG = [weakCore](std::int64_t maxWidth) {
        std::optional<std::string> frame;
        if (const auto core = weakCore.lock(); core && core->slots.rawFrameProvider)
            frame = core->slots.rawFrameProvider(maxWidth);
        return frame ? std::move(*frame) : LocalAPIStandbyJPEG::data();
    };
    streams.openViewerCommands = [weakCore, &main = main_] {
        LocalAPIViewerCommandsQueue::Binding binding;
        binding.control = [weakCore]() -> std::shared_ptr<ControlClient> {
            const auto core = weakCore.lock();
            return core && core->slots.controlProvider ? core->slots.controlProvider() : nullptr;
        };
        binding.inputFactory = [weakCore](std::shared_ptr<ControlClient> control) -> std::shared_ptr<LocalAPIViewerInput> {
            const auto core = weakCore.lock();
            return core ? core->viewerInputFactory(std::move(control)) : LocalAPIViewerInput::forClient(std::move(control));
        };
        binding.run = [weakCore](nlohmann::json command, LocalAPIViewerInputFactory inputFactory) {
            return runViewerCommand(weakCore, std::move(command), std::move(inputFactory));
        };
        return LocalAPIViewerCommandsQueue::create(main, std::move(binding));
    };
    streams_ = std::make_shared<LocalAPIStreams>(std::move(streams));
    webSocketHandoff = [streams = streams_](const std::string& header,
                                            const std::shared_ptr<LocalAPIConnection>& connection) {
        return streams->handleWebSocketUpgrade(header, connection);
    };
    mjpegHandoff = [streams = streams_](const std::shared_ptr<LocalAPIConnection>& connection) {
        streams->respondMJPEG(connection);
    };
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tessaray.local-");
        io_->run();
    });
}

LocalAPIServer::~LocalAPIServer() {
    runOnServerQueue([this] {
        if (acceptor_) acceptor_->close();
        acceptor_.reset();
        for (const auto& weak : connections_)
            if (auto connection = weak.lock()) connection->close();
        connections_.clear();
    });
    // The queue ends once the closes have run and every operation has completed.
    work_.reset();
    thread_.join();
}

LocalAPISlots& LocalAPIServer::slots() { return core_->slots; }

LocalAPIFrameFanout& LocalAPIServer::frames() { return *frames_; }

void LocalAPIServer::runOnServerQueue(std::function<void()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(*io_, [&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void LocalAPIServer::start(std::uint16_t port) {
    if (running_ && boundPort_ != 0 && port_ == port) return;
    stop();
    port_ = port;
    const bool remote = allowRemote.load();
    runOnServerQueue([&] {
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(*io_);
        asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        std::error_code error;
        if (remote) {
            // Both families on one socket; IPv4 alone where the machine has no IPv6.
            endpoint = asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port);
            acceptor->open(endpoint.protocol(), error);
            if (!error) acceptor->set_option(asio::ip::v6_only(false), error);
            if (error) {
                std::error_code ignored;
                acceptor->close(ignored);
                endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port);
                error.clear();
            }
        }
        if (!acceptor->is_open()) acceptor->open(endpoint.protocol(), error);
        if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor->bind(endpoint, error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            writeStderrLine("LocalAPI: cannot bind :" + std::to_string(port) + " \u2014 " + error.message());
            return;
        }
        acceptor_ = acceptor;
        boundPort_ = acceptor->local_endpoint().port();
        running_ = true;
        const std::string bound = std::to_string(boundPort_.load());
        writeStderrLine(remote ? "LocalAPI: listening on http://0.0.0.0:" + bound + " (Local + LAN ready)"
                               : "LocalAPI: listening on http://127.0.0.1:" + bound + " (loopback only)");
        accept(acceptor);
    });
}

void LocalAPIServer::stop() {
    runOnServerQueue([this] {
        if (acceptor_) {
            std::error_code ignored;
            acceptor_->close(ignored);
        }
        acceptor_.reset();
    });
    running_ = false;
    boundPort_ = 0;
}

void LocalAPIServer::accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    acceptor->async_accept([this, acceptor](std::error_code error, asio::ip::tcp::socket socket) {
        if (acceptor != acceptor_) return;  // stopped or replaced meanwhile
        if (error == asio::error::connection_aborted) {
            accept(acceptor);
            return;
        }
        if (error) {
            // Out of descriptors, most likely: let connections end before trying again. One line
            // per spell of failures.
            if (!acceptFailing_) writeStderrLine("LocalAPI: failed " + error.message());
            acceptFailing_ = true;
            auto pause = std::make_shared<asio::steady_timer>(*io_, std::chrono::milliseconds(100));
            pause->async_wait([this, acceptor, pause](std::error_code) {
                if (acceptor == acceptor_) accept(acceptor);
            });
            return;
        }
        acceptFailing_ = false;
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        auto connection = std::make_shared<LocalAPIConnection>(io_, std::move(socket), limits_);
        // A connection that waits makes room for a newcomer when its share is full: it closes.
        // Both run here, on the server queue, as the connection's own reads and close do. The
        // connection of a place still held lives: its end gives the place back first, which waits
        // for the admission's lock that `speaking` runs under (a hold of its own taken there
        // could end it under that lock).
        LocalAPIAdmission::Occupant occupant;
        occupant.speaking = [waiting = connection.get()] { return waiting->hasUnreadBytes(); };
        occupant.evict = [weak = std::weak_ptr(connection)] {
            if (const auto waiting = weak.lock()) waiting->close();
        };
        auto place = admission_->admit(connection->peerAddress(),
                                       LocalAPIAccess::isLoopbackAddress(connection->peerAddress()), std::move(occupant));
        if (!place) {
            // No place for it: the peer sees the connection closed at once.
            connection->close();
        } else {
            connection->setDispatch([this, place](const std::shared_ptr<LocalAPIConnection>& connection,
                                                  std::string header, std::string body) {
                // A place given up to a newcomer has its close on the way: the request is not run.
                if (!place->answering()) {
                    connection->close();
                    return;
                }
                dispatch(connection, *place, std::move(header), std::move(body));
            });
            connection->setOnAwaitingRequest([place] { place->awaitingRequest(); });
            connection->setOnClose([place] { place->release(); });
            // A peer that may not use the API is refused at the line that settles it.
            connection->setLineChecks([this, loopback = LocalAPIAccess::isLoopbackAddress(connection->peerAddress())] {
                auto lines = std::make_shared<LocalAPIAccess::Lines>(loopback, allowRemote.load(), boundPort_.load(),
                                                                     core_->accessToken);
                return [lines, head = std::optional<bool>()](std::string_view line) mutable -> std::optional<std::string> {
                    if (!head) head = line.starts_with("HEAD ");
                    const auto verdict = lines->take(line);
                    if (!verdict) return std::nullopt;
                    return refusalBytes(*verdict, *head);
                };
            });
            connections_.push_back(connection);
            connection->start();
        }
        accept(acceptor);
    });
}

void LocalAPIServer::dispatch(const std::shared_ptr<LocalAPIConnection>& connection, LocalAPIAdmission::Place& place,
                              std::string header, std::string body) {
    // The connection refused what does not parse.
    auto parsed = LocalAPIRequest::parse(header);
    if (!parsed) {
        connection->close();
        return;
    }
    LocalAPIRequest request = std::move(*parsed);
    const std::uint16_t port = boundPort_.load();
    const bool remote = allowRemote.load();
    LocalAPIReply::Framing framing;
    framing.keepAlive = request.keepAlive;
    framing.headRequest = request.method == "HEAD";

    LocalAPIAccess::Request access;
    access.peerIsLoopback = LocalAPIAccess::isLoopbackAddress(connection->peerAddress());
    // A target in absolute form names the host in place of the Host line.
    access.host = request.targetAuthority ? request.targetAuthority : LocalAPIRequest::headerValue(header, "host");
    access.origin = LocalAPIRequest::headerValue(header, "origin");
    access.authorization = LocalAPIRequest::headerValue(header, "authorization");
    if (const auto token = request.query.find("token"); token != request.query.end()) access.queryToken = token->second;
    const std::string& method = request.method;
    const bool get = method == "GET" || method == "HEAD";
    // A ticket opens an address the browser opens itself, where the page has no header to give.
    if (const auto ticket = request.query.find("ticket"); get && ticket != request.query.end())
        access.queryTicket = ticket->second;
    if (remote && access.origin) access.ownAddresses = LocalAPIAccess::machineAddresses();
    // A refusal ends the connection: a peer without the token keeps no place.
    LocalAPIReply::Framing refused;
    refused.keepAlive = false;
    refused.headRequest = framing.headRequest;
    LocalAPIAccess::Verdict verdict;
    try {
        verdict = LocalAPIAccess::check(access, remote, port, core_->accessToken, [this](const std::string& ticket) {
            return core_->tickets.redeem(ticket, monotonicNow());
        });
    } catch (const std::exception& error) {
        // No token to compare with: it could not be made or stored.
        connection->replyAndClose(LocalAPIReply::jsonBytes(
            503, {{"ok", false}, {"error", std::string("access token unavailable: ") + error.what()}}, refused));
        return;
    }
    if (verdict != LocalAPIAccess::Verdict::allowed) {
        connection->replyAndClose(refusalBytes(verdict, framing.headRequest));
        return;
    }
    if (!access.peerIsLoopback) place.prove();
    if (access.origin) framing.allowedOrigin = LocalAPIAccess::ownOrigin(*access.origin, port, access.ownAddresses);

    const std::string lower = asciiLowercased(header);
    const std::string& path = request.path;
    if (lower.find("upgrade: websocket") != std::string::npos || lower.find("sec-websocket-key") != std::string::npos ||
        path == "/v1/ws" || path == "/ws") {
        if (!webSocketHandoff) {
            answer(connection, framing, notFound(path, framing));
            return;
        }
        // A HEAD never switches protocols: it gets the header lines of a refused handshake.
        if (framing.headRequest) {
            const auto refusal = LocalAPIWebSocketHandshake::refusal(header);
            answer(connection, framing, LocalAPIReply::jsonBytes(refusal->reply.status, refusal->reply.json, framing));
            return;
        }
        if (!admitStream(connection)) return;
        // After a handshake the stream's own reader owns the connection; after a refusal (it
        // replied) this reader goes on.
        if (webSocketHandoff(header, connection)) countAsStream(connection, place);
        return;
    }
    if (method == "OPTIONS") {
        answer(connection, framing, LocalAPIReply::rawBytes(204, "text/plain", {}, framing));
        return;
    }
    if (method == "POST" && path == "/v1/ticket") {
        const std::string ticket = core_->tickets.issue(monotonicNow());
        answer(connection, framing,
               LocalAPIReply::jsonBytes(200, {{"ok", true}, {"ticket", ticket},
                                              {"expiresInMs", LocalAPITickets::lifetimeNs / 1'000'000}},
                                        framing));
        return;
    }
    if (get && studioPage && LocalAPIRoutes::isOneOf(path, {"/", "/web", "/web/", "/index.html"})) {
        // No page of another origin may frame the studio and lay its bait over it.
        framing.extraHeaders = "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
        answer(connection, framing, LocalAPIReply::rawBytes(200, "text/html; charset=utf-8", *studioPage, framing));
        return;
    }
    if (get && LocalAPIRoutes::isOneOf(path, {"/v1/stream", "/v1/screen.mjpeg", "/stream", "/mjpeg"})) {
        if (!mjpegHandoff) {
            answer(connection, framing, notFound(path, framing));
            return;
        }
        // HEAD: the stream's header lines, and no stream.
        if (framing.headRequest) {
            answer(connection, framing, LocalAPIStreams::mjpegHeader(framing.keepAlive));
            return;
        }
        if (!admitStream(connection)) return;
        countAsStream(connection, place);
        connection->beginStream();
        mjpegHandoff(connection);
        return;
    }
    if (get && LocalAPIRoutes::isOneOf(path, {"/v1/screen.jpg", "/v1/screen.jpeg", "/screen.jpg", "/v1/screen.raw"})) {
        spawnDetached(main_, sendJPEG(core_, connection, jpegWidth(request.query), std::move(framing)));
        return;
    }
    auto hangUp = connection->watchHangUp();
    // A body is read before the route runs, off the main thread; a request without one goes
    // there at once.
    Executor& start = body.empty() ? main_ : bodies_;
    spawnDetached(start, sendRoute(bodyPool_, main_, core_, connection, std::move(request), std::move(body),
                                   std::move(framing), hangUp));
}

bool LocalAPIServer::admitStream(const std::shared_ptr<LocalAPIConnection>& connection) {
    if (streamCount_->load() < maxStreams_) return true;
    LocalAPIReply::Framing framing;
    framing.keepAlive = false;
    connection->replyAndClose(
        LocalAPIReply::jsonBytes(503, {{"ok", false}, {"error", "too many streams"}}, framing));
    return false;
}

void LocalAPIServer::countAsStream(const std::shared_ptr<LocalAPIConnection>& connection, LocalAPIAdmission::Place& place) {
    // Its place among the request connections is free again: streams have a bound of their own.
    place.release();
    streamCount_->fetch_add(1);
    connection->setOnClose([count = streamCount_] { count->fetch_sub(1); });
}

}  // namespace tessaray
