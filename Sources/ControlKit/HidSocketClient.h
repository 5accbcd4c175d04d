#pragma once

#include "InputCutoff.h"
#include "InputDeliveryLedger.h"
#include "Support/Executor.h"
#include "Support/LastTouchPoint.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessaray {

// Writes input frames on the engine's input socket. Every operation returns at once; the frame is
// built and written later on the writer's serial queue, and a frame that cannot be written is
// dropped. Create it with create(): queued work holds the writer, so that a writer released with
// work still queued (a tap's release, the second half of a key chord) sends that work first and
// goes only when its last work is done.
//
// Each connection opens by asking the engine to acknowledge every frame (protocol 2); a reader
// thread of the connection hands each answer to the delivery ledger, where every operation is one
// input. A frame that cannot be written, and every frame still unanswered when the connection
// ends, is settled as not delivered. Nothing waits for the answers here. A press (from a contact
// to its release) is never carried over to a new connection: once the one it began on is lost,
// its remaining contacts are cut, and only its release is sent.
class HidSocketClient : public std::enable_shared_from_this<HidSocketClient> {
public:
    // On a serial queue of its own.
    static std::shared_ptr<HidSocketClient> create(std::string path);
    // On `queue`, shared with the writers that replace this one, so that their work waits behind
    // what this one still has queued; `cutoff` (shared with them too) says which of it is stale;
    // `lastTouch` is given the point of every touch frame the engine answers as taken by the phone.
    static std::shared_ptr<HidSocketClient> create(std::string path, std::shared_ptr<SerialQueue> queue,
                                                   std::shared_ptr<InputCutoff> cutoff = nullptr,
                                                   std::shared_ptr<InputDeliveryLedger> ledger = nullptr,
                                                   std::shared_ptr<LastTouchPoint> lastTouch = nullptr);
    ~HidSocketClient();

    const std::string& path() const { return path_; }
    // True when a file exists at path() (no connection attempt).
    bool isAvailable() const;

    // A contact unless `type` is "release".
    void touch(const std::string& type, std::uint32_t x, std::uint32_t y);
    // Contact, 45 ms, contact again, max(holdMs, 100000) microseconds, release.
    void tap(std::uint32_t x, std::uint32_t y, std::uint32_t holdMs);
    // A release held back until `minHoldUs` microseconds have passed since `pressedAt`
    // (monotonicNow() nanoseconds).
    void release(std::uint32_t x, std::uint32_t y, std::uint32_t minHoldUs, std::uint64_t pressedAt);
    // State byte 1 for "press", 0 for any other text.
    void button(const std::string& name, const std::string& state);
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods);
    void instant(bool hard);
    void musicSafe(bool on);
    void keyboardReset();

private:
    HidSocketClient(std::string path, std::shared_ptr<SerialQueue> queue, std::shared_ptr<InputCutoff> cutoff,
                    std::shared_ptr<InputDeliveryLedger> ledger, std::shared_ptr<LastTouchPoint> lastTouch);
    struct Answers;

    // The largest frame: a key with a 255-byte character.
    static constexpr std::size_t maxFrameBytes = 261;
    struct Frame {
        std::array<std::uint8_t, maxFrameBytes> bytes;
        std::size_t size = 0;
        void put(std::uint8_t byte) { bytes[size++] = byte; }
        void put16(std::uint32_t value);
        void putText(const std::string& text);
    };
    struct PendingTouch {
        bool contact;
        std::uint32_t x;
        std::uint32_t y;
        std::uint64_t input;
    };

    // Work stamped before the cutoff's cut is skipped when its turn comes unless `releases` (a
    // touch release, key up, button release or keyboard reset); a tap under way goes on.
    void enqueue(std::function<void(HidSocketClient&)> work, bool releases);
    void drainTouches();
    void sendTouch(bool contact, std::uint32_t x, std::uint32_t y);
    void sendButton(const std::string& name, bool press);
    void sendKey(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods);
    // False when the frame was dropped; callers ignore it, as the ledger has been told. `touch`:
    // the point of a touch frame, recorded as the last touch once the engine answers it taken.
    bool writeAll(const Frame& frame, std::optional<PhoneTouchPoint> touch = std::nullopt);
    // Called with lock_ held.
    bool ensureConnected();
    // Whether the connection of that number is still the open one.
    bool connectedTo(std::uint64_t connection);
    void closeConnection();
    static void readAnswers(int fd, std::shared_ptr<Answers> answers, std::shared_ptr<InputDeliveryLedger> ledger,
                            std::shared_ptr<LastTouchPoint> lastTouch);

    const std::string path_;
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<InputCutoff> cutoff_;
    const std::shared_ptr<InputDeliveryLedger> ledger_;
    const std::shared_ptr<LastTouchPoint> lastTouch_;
    std::mutex lock_;
    int fd_ = -1;
    // Of the open connection: its answers, and the thread that reads them until it closes.
    std::shared_ptr<Answers> answers_;
    std::thread reader_;
    // Used only on queue_: the input whose work runs now.
    std::uint64_t input_ = 0;
    std::deque<PendingTouch> touchBuf_;
    bool touchPumping_ = false;
    // Connections opened so far (changed under lock_, on queue_). Used only on queue_: the press under way (a contact written,
    // its release not yet): the connection it began on, and whether that connection was lost
    // under it.
    std::uint64_t connections_ = 0;
    bool pressing_ = false;
    std::uint64_t pressedOn_ = 0;
    bool pressCut_ = false;
};

}  // namespace tessaray
