#pragma once

#include "DezuzOro/LatencyWindow.h"
#include "DezuzOro/RingBinding.h"
#include "DezuzOro/SlotFrame.h"
#include "Support/SharedMapping.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace tessaray {

// RAKO/3 messages of the application's side, byte for byte (little-endian, packed).
namespace rako3 {
inline constexpr std::uint8_t bindKind = 17;
inline constexpr std::uint8_t frameKind = 32;
inline constexpr std::size_t bindFixedBytes = 26;  // after the kind byte, before the path
inline constexpr std::size_t frameBytes = 14;      // after the kind byte
std::array<std::uint8_t, 9> helloMessage();
std::array<std::uint8_t, 13> ackMessage(std::uint32_t seq, std::uint64_t displayedNs);
// The 13-byte REST (49, 1 or 0, eight bytes of 0): the application shows a picture of its own and
// the engine may stop decoding (1), or it wants the engine's frames again (0).
std::array<std::uint8_t, 13> restMessage(bool resting);

struct BindFields {
    std::uint16_t slots = 0;
    std::uint32_t stride = 0;
    std::uint32_t slotBytes = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t headerBytes = 0;
    std::uint16_t pathLength = 0;
};
// None when the magic is not "RAK3" (the version is not checked).
std::optional<BindFields> parseBind(std::span<const std::uint8_t, bindFixedBytes> bytes);

struct FrameFields {
    std::uint32_t seq = 0;
    std::uint16_t slot = 0;
    std::uint64_t producedNs = 0;
};
FrameFields parseFrame(std::span<const std::uint8_t, frameBytes> bytes);
}  // namespace rako3

// The application's client of the engine's video socket: on a thread of its own ("tessaray-rako")
// it connects, greets, maps the ring the engine binds, hands each announced frame on as a slot
// reference and measures the engine-to-application transit. Sessions follow one another until
// stop(): at once after one that had connected, 0.1 s later after one that could not connect.
class VideoSocketReader : public std::enable_shared_from_this<VideoSocketReader> {
public:
    // How long the reader waits after a session that could not connect.
    static constexpr std::chrono::milliseconds retryPause{100};

    static std::shared_ptr<VideoSocketReader> make(std::string path,
                                                   std::chrono::milliseconds pauseAfterFailedConnect = retryPause);
    ~VideoSocketReader();
    VideoSocketReader(const VideoSocketReader&) = delete;
    VideoSocketReader& operator=(const VideoSocketReader&) = delete;

    const std::string path;
    // Called on the reader thread. Set them before start().
    std::function<void(const RingBinding&)> onBind;
    std::function<void(const SlotFrame&)> onFrame;
    LatencyWindow endToEndLatency{512};
    const std::string codecName = "rako3";

    void start();
    // No acknowledgement is written after it returns. The socket is shut down so that the
    // thread's blocked read ends now rather than at the engine's next message; the thread is
    // joined unless stop() runs on it (from a callback). The reader drops its own reference to
    // the ring; bindings and frames handed out keep theirs.
    void stop();
    // The 13-byte ACK (48, seq, displayedNs), one write under the socket lock; nothing when not
    // connected. Any thread.
    void acknowledge(std::uint32_t seq, std::uint64_t displayedNs);
    // Lets the engine's video rest (true) or wakes it (false): written at once when it changes
    // and connected, and after the greeting of every later session while it holds. Any thread.
    void setResting(bool resting);

    std::uint64_t framesReceived() const { return framesReceived_.load(); }

private:
    VideoSocketReader(std::string path, std::chrono::milliseconds pauseAfterFailedConnect);

    void run();
    bool session();  // true when it had connected
    bool readMessages(int fd);
    bool handleBind(int fd, int descriptor);
    bool handleFrame(int fd);
    void unmapRing();

    const std::chrono::milliseconds pauseAfterFailedConnect_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<std::uint64_t> framesReceived_{0};
    std::mutex threadLock_;
    std::thread thread_;
    std::condition_variable pauseWake_;

    std::mutex socketLock_;
    int socketFd_ = -1;
    bool resting_ = false;  // under socketLock_

    std::mutex ringLock_;
    SharedMapping ring_;
    std::uint16_t ringSlots_ = 0;
};

}  // namespace tessaray
