// Listens on a loopback TCP port and waits to be ended; prints "port N" once it listens.
//
//   TessarayEngine [--ignore-term] [--uid N] [--port N] [--lock PATH]
//
// --ignore-term ignores the termination signal; --uid switches to that user first (as root);
// --lock holds PATH open with the engine's lock record in it (our pid, then our parent's).
// It ends by itself after a minute, so a failed test leaves nothing behind for long.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-term") == 0) {
            std::signal(SIGTERM, SIG_IGN);
        } else if (std::strcmp(argv[i], "--uid") == 0 && i + 1 < argc) {
            if (setuid(static_cast<uid_t>(std::atoi(argv[++i]))) != 0) return 3;
        } else if (std::strcmp(argv[i], "--lock") == 0 && i + 1 < argc) {
            const int lock = open(argv[++i], O_RDWR | O_CREAT | O_TRUNC, 0600);
            const std::string record = std::to_string(getpid()) + "\n" + std::to_string(getppid()) + "\n";
            if (lock < 0 || write(lock, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 4;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            return 2;
        }
    }
    alarm(60);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) pause();
}
