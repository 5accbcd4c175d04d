// Requests per second and p95 latency of the local API over loopback TCP with keep-alive clients:
// GET /v1/status (answered on the main executor from the status slot) and POST /v1/tap (the route,
// the lease hooks and a phone that returns at once, so the server's own cost is measured, not the
// gesture's 240 ms). 1, 8, 16 and 64 clients each send one request, wait for its reply and send the
// next. The references, measured in the same run: a bare TCP echo of a request-sized message on
// loopback with one client (the p95 ratio says what the server adds to a round trip), and, at each
// count of clients, a raw server on one epoll thread that answers every request with the bytes
// the API answered it with: the pair of ratios (rate and p95 against it) says what the API's
// routing, hooks and executors cost beyond reading the request and writing the same reply.
//
// Then one JPEG frame through GET /v1/screen.jpg at 720 pixels wide, from a 1170 × 2532 capture
// frame, as the application wires the route (the frame provider scales and encodes the newest
// frame at every request); its reference is the same scale and encode without the server.
//
// Last, the viewer frame parser on the server's I/O thread: 1 MiB of empty masked text frames (the
// smallest a client sends, so the most frames per byte) cut in 64 KiB reads, against a memcpy of
// the same bytes.
//
//   bench_local_api [seconds per run, default 2]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "ControlKit/ControlClient.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"
#include "TessarayApp/LocalAPI/LocalAPIWebSocketFrame.h"
#include "TessarayApp/LocalAPIHost/ServerLocalAPIService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <map>
#include <tuple>
#include <utility>
#include <string>
#include <thread>
#include <vector>

using namespace tessaray;

namespace {

using bench::number;
using bench::percentileUs;
using bench::say;

class QuickPhone final : public LocalAPIPhone {
public:
    Task<> tap(double, double) override { co_return; }
    Task<> swipe(double, double, double, double, std::int64_t) override { co_return; }
    Task<> type(std::string, bool) override { co_return; }
    Task<> key(std::uint16_t, std::uint8_t) override { co_return; }
    Task<> button(std::string) override { co_return; }
    Task<> goHome() override { co_return; }
    Task<> openSpotlight(bool) override { co_return; }
    Task<> clearField(std::int64_t) override { co_return; }
    Task<> openApp(std::string) override { co_return; }
    Task<> sleepMs(std::uint64_t) override { co_return; }
    void keyboardReset() override {}
};

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// The length of the whole HTTP message at the front of `pending` (its head, and the body its
// Content-Length gives), or 0 while it has not all come.
std::size_t messageLength(const std::string& pending) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const std::size_t at = pending.find("Content-Length: ");
    std::size_t length = 0;
    if (at != std::string::npos && at < end) std::from_chars(pending.data() + at + 16, pending.data() + end, length);
    return pending.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Reads one reply; false when the connection ends. `keep` leaves its bytes in `pending` (only
// them, when the peer sent nothing after it).
bool readReply(int fd, std::string& pending, bool keep = false) {
    char buffer[8192];
    for (;;) {
        if (const std::size_t length = messageLength(pending)) {
            if (keep) pending.resize(length);
            else pending.erase(0, length);
            return true;
        }
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

struct Figures {
    double perSecond = 0;
    double p95Us = 0;
};

Figures run(std::uint16_t port, const std::string& request, int clients, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::uint64_t>> samples(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const int fd = connectTo(port);
            std::string pending;
            auto& mine = samples[static_cast<std::size_t>(i)];
            while (!stop) {
                const auto start = monotonicNow();
                if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
                if (!readReply(fd, pending)) break;
                mine.push_back(monotonicNow() - start);
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    std::vector<std::uint64_t> all;
    for (auto& list : samples) all.insert(all.end(), list.begin(), list.end());
    if (all.empty()) std::abort();
    return {static_cast<double>(all.size()) / seconds, percentileUs(all, 0.95)};
}

// A listening socket on a loopback port the kernel picks (`flags` added to its type), and the port.
std::pair<int, std::uint16_t> loopbackListener(int flags) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        std::abort();
    return {listener, ntohs(local.sin_port)};
}

// A bare loopback TCP echo: what one round trip of a request-sized message costs here.
double echoP95Us(std::size_t size, double seconds) {
    const auto listening = loopbackListener(0);
    const int listener = listening.first;
    std::thread echo([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string buffer(size, '\0');
        while (bench::readExactly(fd, buffer.data(), size))
            if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) break;
        ::close(fd);
    });
    const int fd = connectTo(listening.second);
    std::string message(size, 'x');
    std::vector<std::uint64_t> samples;
    const auto until = monotonicNow() + static_cast<std::uint64_t>(seconds * 1e9);
    while (monotonicNow() < until) {
        const auto start = monotonicNow();
        if (::write(fd, message.data(), size) != static_cast<ssize_t>(size) ||
            !bench::readExactly(fd, message.data(), size))
            std::abort();
        samples.push_back(monotonicNow() - start);
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return percentileUs(samples, 0.95);
}

// The reference server: one thread, epoll over non-blocking keep-alive connections, each request
// (its head, and the body its Content-Length gives) answered with `reply` as it stands.
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        std::tie(listener_, port_) = loopbackListener(SOCK_NONBLOCK);
        poll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener_;
        ::epoll_ctl(poll_, EPOLL_CTL_ADD, listener_, &event);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        for (const auto& [fd, pending] : connections_) ::close(fd);
        ::close(poll_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        epoll_event events[64];
        char buffer[8192];
        while (!stop_) {
            const int ready = ::epoll_wait(poll_, events, 64, 50);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                        const int one = 1;
                        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        epoll_event event{};
                        event.events = EPOLLIN;
                        event.data.fd = client;
                        ::epoll_ctl(poll_, EPOLL_CTL_ADD, client, &event);
                        connections_[client];
                    }
                    continue;
                }
                std::string& pending = connections_[fd];
                ssize_t got;
                while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) pending.append(buffer, static_cast<std::size_t>(got));
                if (got == 0) {
                    ::epoll_ctl(poll_, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    connections_.erase(fd);
                    continue;
                }
                // The clients send one request and wait for its reply, whose bytes fit the socket's buffer.
                for (std::size_t length; (length = messageLength(pending)) != 0;) {
                    pending.erase(0, length);
                    if (::write(fd, reply_.data(), reply_.size()) != static_cast<ssize_t>(reply_.size())) break;
                }
            }
        }
    }
    const std::string reply_;
    int listener_ = -1;
    int poll_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::map<int, std::string> connections_;
    std::thread thread_;
};

// The API's whole reply to one `request`, as its bytes came.
std::string oneReply(std::uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    std::string pending;
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) || !readReply(fd, pending, true))
        std::abort();
    ::close(fd);
    return pending;
}

// A capture frame with the detail of a phone screen: gradients and a grid of small marks, so that
// the encoder has real work.
PixelBuffer phoneFrame() {
    auto frame = *PixelBuffer::make(1170, 2532);
    for (int y = 0; y < frame.height(); ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData()) + static_cast<std::size_t>(y) * frame.bytesPerRow();
        for (int x = 0; x < frame.width(); ++x) {
            const bool mark = (x % 48 < 6) && (y % 40 < 4);
            row[4 * x] = mark ? 255 : static_cast<std::uint8_t>(x * 255 / frame.width());
            row[4 * x + 1] = mark ? 255 : static_cast<std::uint8_t>(y * 255 / frame.height());
            row[4 * x + 2] = mark ? 255 : static_cast<std::uint8_t>((x + y) % 256);
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

void screenJPEG(Executor& main, double seconds) {
    LocalAPIServer::Options options;
    options.mainExecutor = &main;
    options.docsCandidates = std::vector<std::filesystem::path>{};
    LocalAPIServer server(std::move(options));
    ServerLocalAPIService service(server);
    const PixelBuffer frame = phoneFrame();
    LocalAPIService::Providers providers;
    providers.latestFrame = [frame]() -> std::optional<PixelBuffer> { return frame; };
    service.installProviders(std::move(providers));
    service.start(0);
    while (server.boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ImageFileWriter::Encoder encoder;
    std::vector<std::uint64_t> alone;
    for (const auto until = monotonicNow() + static_cast<std::uint64_t>(seconds * 1e9); monotonicNow() < until;) {
        const auto start = monotonicNow();
        if (!encoder.encode(frame, 720, ImageFileWriter::Format::jpeg, ServerLocalAPIService::jpegQuality)) std::abort();
        alone.push_back(monotonicNow() - start);
    }
    const double reference = percentileUs(alone, 0.95);
    say("reference: scale 1170x2532 to 720 wide and encode JPEG, p95 " + number(reference / 1000) + " ms over " +
        std::to_string(alone.size()) + " encodes");
    const auto figures = run(server.boundPort(), "GET /v1/screen.jpg?w=720 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1, seconds);
    say("GET /v1/screen.jpg?w=720: p95 " + number(figures.p95Us / 1000) + " ms over " +
        std::to_string(static_cast<long long>(std::llround(figures.perSecond * seconds))) + " requests (goal < 25 ms; " +
        number(figures.p95Us / reference) + "x the encode alone)");
    service.stop();
}

void frameParser(double seconds) {
    const std::string empty = std::string("\x81\x80", 2) + "\x11\x22\x33\x44";
    std::string bytes;
    while (bytes.size() + empty.size() <= 1024 * 1024) bytes += empty;
    std::vector<char> copy(bytes.size());
    std::size_t frames = 0;
    std::int64_t parseNs = 0;
    std::int64_t copyNs = 0;
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        auto started = std::chrono::steady_clock::now();
        LocalAPIWebSocketFrame::Parser parser;
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            parser.append(std::string_view(bytes).substr(at, 65536));
            while (parser.next()) ++frames;
        }
        parseNs += (std::chrono::steady_clock::now() - started).count();
        started = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        // Read back, so the copy is not left out.
        [[maybe_unused]] volatile char sink = copy[copy.size() / 2];
        copyNs += (std::chrono::steady_clock::now() - started).count();
        ++rounds;
    }
    say("reference: memcpy of 1 MiB " + number(static_cast<double>(copyNs) / rounds / 1000) + " us");
    say("WebSocket parser: 1 MiB of empty frames (" + std::to_string(frames / rounds) + ") in " +
        number(static_cast<double>(parseNs) / rounds / 1e6) + " ms (" + number(static_cast<double>(parseNs) / copyNs) +
        "x the memcpy)");
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    SerialQueue main("bench.main", QueuePriority::userInteractive);
    LocalAPIServer::Options options;
    options.mainExecutor = &main;
    options.phoneFactory = [](std::shared_ptr<ControlClient>, TouchMap::Mode) { return std::make_unique<QuickPhone>(); };
    options.docsCandidates = std::vector<std::filesystem::path>{};
    LocalAPIServer server(std::move(options));
    auto control = ControlClient::create("http://127.0.0.1:9");
    std::atomic<long> leases{0};
    server.slots().controlProvider = [control] { return control; };
    server.slots().statusProvider = [] { return nlohmann::json{{"connected", true}, {"device", "bench"}}; };
    server.slots().beginControlAction = [&] {
        ++leases;
        return true;
    };
    server.slots().endControlAction = [&] { --leases; };
    server.start(0);
    const auto port = server.boundPort();

    const std::string status = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string tapBody = R"({"x": 0.25, "y": 0.4})";
    const std::string tap = "POST /v1/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(tapBody.size()) + "\r\n\r\n" + tapBody;
    const double reference = echoP95Us(status.size(), seconds);
    say("reference: loopback TCP echo p95 " + number(reference) + " us");
    for (const auto& [name, bytes] : {std::pair{"GET /v1/status", status}, std::pair{"POST /v1/tap", tap}}) {
        const RawServer raw(oneReply(port, bytes));
        for (const int clients : {1, 8, 16, 64}) {
            // The API, then the raw server on the same bytes, one after the other.
            const auto figures = run(port, bytes, clients, seconds);
            const auto rawFigures = run(raw.port(), bytes, clients, seconds);
            say(std::string(name) + " clients " + std::to_string(clients) + ": " + number(figures.perSecond) +
                " requests/s, p95 " + number(figures.p95Us) + " us (" + number(figures.p95Us / reference) +
                "x echo); a raw server on the same bytes " + number(rawFigures.perSecond) + " requests/s, p95 " +
                number(rawFigures.p95Us) + " us: the API at " + bench::twoDecimals(figures.perSecond / rawFigures.perSecond) +
                " of its rate, p95 " + bench::twoDecimals(figures.p95Us / rawFigures.p95Us) + "x");
        }
    }
    screenJPEG(main, seconds);
    frameParser(seconds);
    return 0;
}
