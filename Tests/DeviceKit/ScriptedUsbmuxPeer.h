#pragma once

#include "Support/UniqueFd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaray::testing {

// A usbmuxd socket for one test (put the path in a TempDir). Each connection is served in turn:
// the request (16-byte header and body) is read and recorded, then the next scripted reply is
// written and the connection closed, or held open without a word until stop().
class ScriptedUsbmuxPeer {
public:
    struct Reply {
        std::string bytes;
        // Keep the connection open after writing, answering nothing more.
        bool hold = false;
    };

    // Listens at once; throws std::system_error when it cannot.
    explicit ScriptedUsbmuxPeer(std::string path);
    ~ScriptedUsbmuxPeer();
    ScriptedUsbmuxPeer(const ScriptedUsbmuxPeer&) = delete;
    ScriptedUsbmuxPeer& operator=(const ScriptedUsbmuxPeer&) = delete;

    const std::string& path() const { return path_; }
    void enqueue(Reply reply);
    // Each request as it arrived, header included.
    std::vector<std::string> requests() const;
    void stop();

    // A usbmuxd message: the little-endian header (length, version 1, type 8, tag) and the body.
    static std::string message(std::string_view body, std::uint32_t tag = 1);
    // A header whose length field says `length`, followed by `body` as it is.
    static std::string rawMessage(std::uint32_t length, std::string_view body);

private:
    void run();
    void serve(UniqueFd connection);
    bool waitReadable(int fd);

    const std::string path_;
    UniqueFd listener_;
    UniqueFd wake_;
    mutable std::mutex mutex_;
    std::deque<Reply> replies_;
    std::vector<std::string> requests_;
    std::vector<UniqueFd> held_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessaray::testing
