// A stand-in for the phone engine in the application's tests: it takes the engine's command line,
// and TESSARAY_STAND_IN says what it does:
//   answer     listen on 127.0.0.1:<--http-port>, answer every request with 200 and {"ok": true},
//              and write the session file (TESSARAY_RSD_PATH) once it listens
//   exit=N     end at once with status N
//   hang       listen and accept, never answer
//   die=MS     as answer, then end with status 3 after MS milliseconds
// It ends with the termination signal as the engine does.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t maxRequestBytes = 4096;
constexpr int maxConnections = 16;

[[noreturn]] void fail(const std::string& what) {
    const std::string line = "EngineStandIn: " + what + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(70);
}

int argumentPort(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--http-port") {
            const long port = std::strtol(argv[i + 1], nullptr, 10);
            if (port > 0 && port < 65536) return static_cast<int>(port);
        }
    }
    errno = EINVAL;
    fail("no --http-port");
}

int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, maxConnections) != 0) fail("listen");
    return fd;
}

// The session file as the engine writes it: one line, mode 0600, renamed into place.
void writeSessionFile() {
    const char* path = std::getenv("TESSARAY_RSD_PATH");
    if (!path || !*path) return;
    const std::string folder = std::string(path) + ".d";
    const std::string body = "{\"host\": \"fd00::1\", \"hid_socket\": \"" + folder + "/hid.sock\", \"video_socket\": \"" +
                             folder + "/video.sock\"}";
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("session file");
    if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) fail("session file");
    ::close(fd);
    if (::rename(temporary.c_str(), path) != 0) fail("session file");
}

void answer(int fd) {
    static constexpr std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"ok\": true}";
    [[maybe_unused]] const auto written = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Serves until `deadline` (none: for ever). A request is answered once its headers are in.
void serve(int listener, bool answers, std::optional<std::chrono::steady_clock::time_point> deadline) {
    struct Connection {
        int fd;
        std::string bytes;
    };
    std::vector<Connection> connections;
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            timeout = static_cast<int>(left.count());
        }
        std::vector<pollfd> watched{{listener, POLLIN, 0}};
        for (const auto& connection : connections) watched.push_back({connection.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) fail("poll");
        // Only the connections that were polled have an entry in `watched`; one accepted below
        // waits for the next poll.
        const std::size_t polled = connections.size();
        if (watched[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && connections.size() < maxConnections) connections.push_back({fd, {}});
            else if (fd >= 0) ::close(fd);
        }
        for (std::size_t i = polled; i-- > 0;) {
            if (!(watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[1024];
            const ssize_t got = ::recv(connections[i].fd, buffer, sizeof buffer, 0);
            bool done = got <= 0;
            if (got > 0) {
                connections[i].bytes.append(buffer, static_cast<std::size_t>(got));
                const bool complete = connections[i].bytes.find("\r\n\r\n") != std::string::npos;
                if (complete && answers) {
                    answer(connections[i].fd);
                    done = true;
                }
                // A request that never ends its headers is cut off.
                if (connections[i].bytes.size() > maxRequestBytes) done = true;
            }
            if (done) {
                ::close(connections[i].fd);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const char* mode = std::getenv("TESSARAY_STAND_IN");
    const std::string_view behaviour = mode ? mode : "answer";
    if (behaviour.starts_with("exit=")) return std::atoi(std::string(behaviour.substr(5)).c_str());
    const int listener = listenOn(argumentPort(argc, argv));
    if (behaviour == "hang") {
        serve(listener, false, std::nullopt);
        return 0;
    }
    writeSessionFile();
    if (behaviour.starts_with("die=")) {
        const long milliseconds = std::strtol(std::string(behaviour.substr(4)).c_str(), nullptr, 10);
        serve(listener, true, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
        return 3;
    }
    serve(listener, true, std::nullopt);
    return 0;
}
