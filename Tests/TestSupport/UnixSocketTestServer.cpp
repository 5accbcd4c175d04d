/*
 * Runs a poll loop on one thread that accepts connections and stores what it reads, while test
 * threads query the record or wait for it to grow. mutex_ guards the shared lists, counters and
 * flags. changed_ is notified after each accepted connection and each recorded chunk, and an
 * eventfd interrupts the poll when stop() or resumeReading() has changed a flag. stop() empties
 * the connection list only after joining the thread, so run() can keep positions in it during a
 * pass.
 */
#include "TestSupport/UnixSocketTestServer.h"

#include "Support/Clock.h"
#include "Support/UnixSocket.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tessaray::testing {

UnixSocketTestServer::UnixSocketTestServer(std::string path) : path_(std::move(path)) {
    listener_ = listenUnixSocket(path_);
    if (!listener_) throw std::system_error(errno, std::generic_category(), "listen on " + path_);
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // The thread starts last because run() uses both descriptors at once.
    thread_ = std::thread([this] { run(); });
}

UnixSocketTestServer::~UnixSocketTestServer() { stop(); }

// The flag is set before the wake, so run() sees it on its next pass. The join is made without the
// lock, since run() takes mutex_ itself and the two would wait for each other. Later calls return
// early once the thread is joined.
void UnixSocketTestServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    open_.clear();
    if (listener_) {
        listener_.reset();
        ::unlink(path_.c_str());
    }
}

// The eventfd keeps its count until it is read, so a wake that comes between run()'s look at the
// flags and its poll is not lost.
void UnixSocketTestServer::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFd_.get(), &one, sizeof(one));
}

std::vector<UnixSocketTestServer::Chunk> UnixSocketTestServer::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

std::string UnixSocketTestServer::bytes() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& chunk : chunks_) all += chunk.bytes;
    return all;
}

std::string UnixSocketTestServer::bytes(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& chunk : chunks_)
        if (chunk.connection == connection) all += chunk.bytes;
    return all;
}

std::size_t UnixSocketTestServer::byteCount() const {
    std::lock_guard lock(mutex_);
    return byteCount_;
}

std::size_t UnixSocketTestServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

// The count is of bytes since the server started, not since this call; when they are already there
// it returns without waiting.
bool UnixSocketTestServer::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return byteCount_ >= count; });
}

bool UnixSocketTestServer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

// Goes from the newest connection back and skips those already shut down, so two calls in a row
// end two different connections.
bool UnixSocketTestServer::closeConnection() {
    std::lock_guard lock(mutex_);
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->shutDown) continue;
        // The server thread closes the descriptor once it reads the end; shutting down here makes
        // the effect immediate for the peer.
        ::shutdown(it->fd.get(), SHUT_RDWR);
        it->shutDown = true;
        return true;
    }
    return false;
}

void UnixSocketTestServer::pauseReading() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

// While paused, run() polls without the connections and would not notice their waiting data; the
// wake makes it build the list again.
void UnixSocketTestServer::resumeReading() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    wake();
}

// The time is taken before the lock, so waiting for mutex_ does not delay it. The size is added
// before the bytes are moved away.
void UnixSocketTestServer::record(std::string bytes, std::size_t connection) {
    const auto now = monotonicNow();
    {
        std::lock_guard lock(mutex_);
        byteCount_ += bytes.size();
        chunks_.push_back(Chunk{std::move(bytes), now, connection});
    }
    changed_.notify_all();
}

void UnixSocketTestServer::run() {
    std::vector<pollfd> polled;
    std::vector<std::size_t> polledConnections;  // position in open_ of polled[2...]
    char buffer[65536];
    for (;;) {
        polled.clear();
        polledConnections.clear();
        // Entries 0 and 1 are always the eventfd and the listener, so connections start at entry
        // 2.
        polled.push_back({wakeFd_.get(), POLLIN, 0});
        polled.push_back({listener_.get(), POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (!paused_) {
                for (std::size_t i = 0; i < open_.size(); ++i) {
                    polled.push_back({open_[i].fd.get(), POLLIN, 0});
                    polledConnections.push_back(i);
                }
            }
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Reading sets the counter back to zero; otherwise poll would return at once on every
        // pass.
        if (polled[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const auto ignored = ::read(wakeFd_.get(), &count, sizeof(count));
        }
        if (polled[1].revents & POLLIN) {
            // The accepted socket is non-blocking, so a read that finds nothing cannot hold up the
            // loop. It is first polled on the next pass.
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                {
                    std::lock_guard lock(mutex_);
                    open_.push_back(Connection{UniqueFd(fd), accepted_++});
                }
                changed_.notify_all();
            }
        }
        // Connections only leave open_ on this thread, so the positions taken above still hold;
        // closed ones are removed after the loop.
        std::vector<std::size_t> ended;
        for (std::size_t p = 2; p < polled.size(); ++p) {
            // Any event leads to a read, including a hang-up without POLLIN, since the read is
            // what reveals the end.
            if (polled[p].revents == 0) continue;
            const std::size_t position = polledConnections[p - 2];
            std::size_t index;
            int fd;
            {
                // Only the lookup is locked, not the read. The descriptor stays valid meanwhile
                // because closeConnection() shuts it down without closing it.
                std::lock_guard lock(mutex_);
                index = open_[position].index;
                fd = open_[position].fd.get();
            }
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got > 0) {
                record(std::string(buffer, static_cast<std::size_t>(got)), index);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Reached at the peer's end (0) or on a real error; EAGAIN and EINTR leave the
                // connection for the next pass.
                ended.push_back(position);
            }
        }
        if (!ended.empty()) {
            std::lock_guard lock(mutex_);
            // Positions are in rising order and are erased from the back: with 0 and 2 ended,
            // removing 2 first leaves 0 where it was.
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
}

}  // namespace tessaray::testing
