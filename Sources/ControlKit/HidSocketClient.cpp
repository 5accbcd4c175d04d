#include "HidSocketClient.h"

#include "Support/Clock.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <chrono>
#include <limits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace tessaray {

namespace {

constexpr std::uint8_t cmdTouch = 1;
constexpr std::uint8_t cmdButton = 2;
constexpr std::uint8_t cmdInstant = 3;
constexpr std::uint8_t cmdMusic = 4;
constexpr std::uint8_t cmdKey = 5;
constexpr std::uint8_t cmdKeyboardReset = 6;
// Protocol 2: asks the engine to acknowledge every later frame.
constexpr std::uint8_t cmdAcknowledge = 0x10;
constexpr std::uint8_t ackFrame = 0x11;
constexpr std::uint8_t acknowledgingVersion = 2;
// Everything the engine writes back comes in records of this size.
constexpr std::size_t answerBytes = 10;

constexpr std::size_t maxTextBytes = 255;

// How long one write may wait for room in the socket buffer before the engine is taken to have
// stopped reading; the frame is then dropped and the connection closed like any failed write.
constexpr auto writeWaitLimit = std::chrono::milliseconds(250);

constexpr std::uint32_t tapSettleUs = 45'000;
constexpr std::uint32_t tapMinimumHoldUs = 100'000;

void sleepMicroseconds(std::uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
           (std::uint32_t{bytes[3]} << 24);
}

// False at the end of the connection, or on an error.
bool readRecord(int fd, std::array<std::uint8_t, answerBytes>& record) {
    std::size_t filled = 0;
    while (filled < record.size()) {
        const ssize_t got = ::recv(fd, record.data() + filled, record.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// An acknowledgement's delivery byte: the phone took the frame (0), or took it without its timing
// (4: merged into a later move, or run after its press had ended), or the frame was not sent
// since its press had been lifted when the phone's connection was lost (5).
constexpr std::uint8_t delivered = 0;
constexpr std::uint8_t late = 4;
constexpr std::uint8_t cutShort = 5;

// The engine's word for a delivery byte that says the frame did not arrive.
std::string failureOf(std::uint8_t delivery) {
    switch (delivery) {
    case 2: return InputDeliveryTexts::dropped;
    case 3: return InputDeliveryTexts::timedOut;
    default: return InputDeliveryTexts::phoneUnreachable;
    }
}

}  // namespace

// The frames of one connection still waiting for the engine's answer, by their number.
struct HidSocketClient::Answers {
    struct Frame {
        std::uint64_t input;
        std::optional<PhoneTouchPoint> touch;  // of a touch frame
    };
    std::mutex mutex;
    std::uint32_t written = 0;
    std::map<std::uint32_t, Frame> pending;
    bool ended = false;

    // The input of a frame about to be written, under its number; none once the connection ended.
    std::optional<std::uint32_t> add(std::uint64_t input, std::optional<PhoneTouchPoint> touch) {
        std::lock_guard lock(mutex);
        if (ended) return std::nullopt;
        pending.emplace(++written, Frame{input, touch});
        return written;
    }
    std::optional<Frame> take(std::uint32_t frame) {
        std::lock_guard lock(mutex);
        const auto found = pending.find(frame);
        if (found == pending.end()) return std::nullopt;
        const Frame taken = found->second;
        pending.erase(found);
        return taken;
    }
    std::map<std::uint32_t, Frame> end() {
        std::lock_guard lock(mutex);
        ended = true;
        return std::exchange(pending, {});
    }
};

void HidSocketClient::Frame::put16(std::uint32_t value) {
    put(static_cast<std::uint8_t>(value & 0xFF));
    put(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void HidSocketClient::Frame::putText(const std::string& text) {
    // Cut on bytes, not characters: the reader replaces a split sequence.
    const std::size_t length = std::min(text.size(), maxTextBytes);
    put(static_cast<std::uint8_t>(length));
    std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), length, bytes.begin() + size);
    size += length;
}

std::shared_ptr<HidSocketClient> HidSocketClient::create(std::string path) {
    return create(std::move(path), std::make_shared<SerialQueue>("tessaray.hid", QueuePriority::userInteractive));
}

std::shared_ptr<HidSocketClient> HidSocketClient::create(std::string path, std::shared_ptr<SerialQueue> queue,
                                                         std::shared_ptr<InputCutoff> cutoff,
                                                         std::shared_ptr<InputDeliveryLedger> ledger,
                                                         std::shared_ptr<LastTouchPoint> lastTouch) {
    if (!cutoff) cutoff = std::make_shared<InputCutoff>();
    if (!ledger) ledger = std::make_shared<InputDeliveryLedger>();
    if (!lastTouch) lastTouch = std::make_shared<LastTouchPoint>();
    return std::shared_ptr<HidSocketClient>(new HidSocketClient(std::move(path), std::move(queue), std::move(cutoff),
                                                                std::move(ledger), std::move(lastTouch)));
}

HidSocketClient::HidSocketClient(std::string path, std::shared_ptr<SerialQueue> queue,
                                 std::shared_ptr<InputCutoff> cutoff, std::shared_ptr<InputDeliveryLedger> ledger,
                                 std::shared_ptr<LastTouchPoint> lastTouch)
    : path_(std::move(path)),
      queue_(std::move(queue)),
      cutoff_(std::move(cutoff)),
      ledger_(std::move(ledger)),
      lastTouch_(std::move(lastTouch)) {}

HidSocketClient::~HidSocketClient() { closeConnection(); }

bool HidSocketClient::isAvailable() const {
    struct stat info;
    return ::stat(path_.c_str(), &info) == 0;
}

void HidSocketClient::enqueue(std::function<void(HidSocketClient&)> work, bool releases) {
    // The last work of a released writer destroys it on the queue's own thread, which the queue
    // allows; a queue that shuts down first drops the work and the writer with it.
    const std::uint64_t stamp = cutoff_->stamp();
    const std::uint64_t input = ledger_->open();
    queue_->post([self = shared_from_this(), work = std::move(work), releases, stamp, input] {
        if (!releases && self->cutoff_->isStale(stamp)) {
            self->ledger_->fail(input, InputDeliveryTexts::stale);
        } else {
            self->input_ = input;
            work(*self);
        }
        self->ledger_->close(input);
    });
}

void HidSocketClient::touch(const std::string& type, std::uint32_t x, std::uint32_t y) {
    const bool contact = type != "release";
    enqueue(
        [contact, x, y](HidSocketClient& self) {
            self.touchBuf_.push_back(PendingTouch{contact, x, y, self.input_});
            self.drainTouches();
        },
        !contact);
}

void HidSocketClient::tap(std::uint32_t x, std::uint32_t y, std::uint32_t holdMs) {
    enqueue([x, y, holdMs](HidSocketClient& self) {
        self.drainTouches();
        self.sendTouch(true, x, y);
        sleepMicroseconds(tapSettleUs);
        self.sendTouch(true, x, y);
        sleepMicroseconds(std::max(holdMs, tapMinimumHoldUs));
        self.sendTouch(false, x, y);
    }, false);
}

void HidSocketClient::release(std::uint32_t x, std::uint32_t y, std::uint32_t minHoldUs, std::uint64_t pressedAt) {
    enqueue([x, y, minHoldUs, pressedAt](HidSocketClient& self) {
        self.drainTouches();
        // Unsigned wrap-around: a pressedAt in the future counts as long ago.
        const std::uint64_t elapsedUs64 = (monotonicNow() - pressedAt) / 1000;
        const auto elapsedUs = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(elapsedUs64, std::numeric_limits<std::uint32_t>::max()));
        if (minHoldUs > elapsedUs) sleepMicroseconds(minHoldUs - elapsedUs);
        self.sendTouch(false, x, y);
    }, true);
}

void HidSocketClient::button(const std::string& name, const std::string& state) {
    const bool press = state == "press";
    enqueue([name, press](HidSocketClient& self) { self.sendButton(name, press); }, !press);
}

void HidSocketClient::key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) {
    enqueue([down, usage, character, mods](HidSocketClient& self) { self.sendKey(down, usage, character, mods); },
            !down);
}

void HidSocketClient::instant(bool hard) {
    enqueue([hard](HidSocketClient& self) {
        Frame frame;
        frame.put(cmdInstant);
        frame.put(hard ? 1 : 0);
        self.writeAll(frame);
    }, false);
}

void HidSocketClient::musicSafe(bool on) {
    enqueue([on](HidSocketClient& self) {
        Frame frame;
        frame.put(cmdMusic);
        frame.put(on ? 1 : 0);
        self.writeAll(frame);
    }, false);
}

void HidSocketClient::keyboardReset() {
    enqueue([](HidSocketClient& self) {
        Frame frame;
        frame.put(cmdKeyboardReset);
        self.writeAll(frame);
    }, true);
}

void HidSocketClient::drainTouches() {
    if (touchPumping_) return;
    touchPumping_ = true;
    const std::uint64_t running = input_;
    while (!touchBuf_.empty()) {
        const PendingTouch next = touchBuf_.front();
        touchBuf_.pop_front();
        input_ = next.input;
        sendTouch(next.contact, next.x, next.y);
    }
    input_ = running;
    touchPumping_ = false;
}

void HidSocketClient::sendTouch(bool contact, std::uint32_t x, std::uint32_t y) {
    // The rest of a press whose connection was lost is not sent on the next one, where it would
    // be a new touch of its own: the press is cut there, and its release still lifts the finger.
    if (contact && pressing_ && (pressCut_ || !connectedTo(pressedOn_))) {
        pressCut_ = true;
        ledger_->cutPart(input_);
        return;
    }
    Frame frame;
    frame.put(cmdTouch);
    frame.put(contact ? 1 : 0);
    frame.put16(x);
    frame.put16(y);
    // The point as the frame carries it.
    const bool written = writeAll(frame, PhoneTouchPoint{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)});
    if (!contact) {
        pressing_ = false;
        pressCut_ = false;
    } else if (!pressing_ && written) {
        pressing_ = true;
        pressedOn_ = connections_;
    } else if (pressing_ && !written) {
        pressCut_ = true;
    }
}

bool HidSocketClient::connectedTo(std::uint64_t connection) {
    std::lock_guard guard(lock_);
    return fd_ >= 0 && connections_ == connection;
}

void HidSocketClient::sendButton(const std::string& name, bool press) {
    Frame frame;
    frame.put(cmdButton);
    frame.putText(name);
    frame.put(press ? 1 : 0);
    writeAll(frame);
}

void HidSocketClient::sendKey(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) {
    Frame frame;
    frame.put(cmdKey);
    frame.put(down ? 1 : 0);
    frame.put16(usage);
    frame.put(mods);
    frame.putText(character);
    writeAll(frame);
}

bool HidSocketClient::writeAll(const Frame& frame, std::optional<PhoneTouchPoint> touch) {
    std::lock_guard guard(lock_);
    if (!ensureConnected()) {
        ledger_->fail(input_, InputDeliveryTexts::socketUnreachable);
        return false;
    }
    // Counted before the write, so that an answer that comes at once finds it.
    const std::optional<std::uint32_t> number = answers_->add(input_, touch);
    if (number && touch) ledger_->addTouch(input_);
    if (number && !touch) ledger_->addPart(input_);
    if (number && tessaray::writeAll(fd_, frame.bytes.data(), frame.size)) return true;
    if (number && answers_->take(*number)) ledger_->settlePart(input_, false, InputDeliveryTexts::writeFailed);
    if (!number) ledger_->fail(input_, InputDeliveryTexts::connectionEnded);
    closeConnection();
    return false;
}

bool HidSocketClient::ensureConnected() {
    if (fd_ >= 0) return true;
    UniqueFd socket = makeUnixStreamSocket();
    if (!socket) return false;
    // Bounds both a write into a full buffer and a connect to a full listen backlog. Writes never
    // raise SIGPIPE: writeAll() sends with MSG_NOSIGNAL.
    const auto limitUs = std::chrono::duration_cast<std::chrono::microseconds>(writeWaitLimit).count();
    const timeval timeout{static_cast<time_t>(limitUs / 1'000'000), static_cast<suseconds_t>(limitUs % 1'000'000)};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (!connectUnixSocket(socket.get(), path_)) return false;
    const std::uint8_t request[] = {cmdAcknowledge, acknowledgingVersion};
    if (!tessaray::writeAll(socket.get(), request, sizeof request)) return false;
    fd_ = socket.release();
    ++connections_;
    answers_ = std::make_shared<Answers>();
    reader_ = std::thread(readAnswers, fd_, answers_, ledger_, lastTouch_);
    return true;
}

void HidSocketClient::closeConnection() {
    if (fd_ < 0) return;
    // Ends the reader's wait; it settles what is still unanswered as it goes.
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
    answers_.reset();
}

void HidSocketClient::readAnswers(int fd, std::shared_ptr<Answers> answers, std::shared_ptr<InputDeliveryLedger> ledger,
                                  std::shared_ptr<LastTouchPoint> lastTouch) {
    std::array<std::uint8_t, answerBytes> record{};
    // The engine first answers the request with its version; an engine that does not acknowledge
    // closes the connection instead.
    bool answered = readRecord(fd, record) && record[0] == cmdAcknowledge && record[1] >= acknowledgingVersion;
    while (answered && readRecord(fd, record) && record[0] == ackFrame) {
        const std::optional<Answers::Frame> answered = answers->take(littleEndian32(&record[1]));
        if (!answered) continue;
        const std::uint64_t input = answered->input;
        // Where the phone's finger is: the last touch it took (answers come in the order the
        // engine is done with the frames; a superseded move is not taken).
        if (answered->touch && record[5] == delivered)
            lastTouch->record(answered->touch->x, answered->touch->y);
        if (record[5] == late)
            ledger->settleLate(input);
        else if (record[5] == cutShort)
            ledger->settleCut(input);
        else
            ledger->settlePart(input, record[5] == delivered, record[5] == delivered ? "" : failureOf(record[5]));
    }
    for (const auto& [frame, unanswered] : answers->end())
        ledger->settlePart(unanswered.input, false, InputDeliveryTexts::connectionEnded);
}

}  // namespace tessaray
