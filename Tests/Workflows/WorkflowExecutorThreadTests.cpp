/*
 * Exercises workflow playback and input delivery on real threads, where timing can slip. The first
 * two tests play a swipe on a serial queue whose thread is blocked partway: one lets it run on
 * late, the other cancels it meanwhile, and both inspect the calls written down by a recording
 * control. The last sends two taps through the control client to a small socket server that
 * withholds the answers to one of them. Promises and a mutex order the threads, so a stall must
 * have begun before a test acts on it.
 */
#include "ControlKit/ControlClient.h"
#include "ControlKit/InputDeliveryError.h"
#include "Support/UnixSocket.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TestSupport/TempDir.h"
#include "WorkflowTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace tessaray {
namespace {

// Writes down the calls as they come, from whatever thread, and whether they came on `queue`.
class ThreadRecordingControl final : public WorkflowControl {
public:
    // The queue is kept by reference, so it must outlive the control; the tests that use this
    // class declare the queue first.
    explicit ThreadRecordingControl(const Executor& queue) : queue_(queue) {}
    void keyboardReset() override { record("reset"); }
    void tap(int x, int y) override { record("tap " + std::to_string(x) + "," + std::to_string(y)); }
    void touch(const std::string& type, int x, int y) override {
        record(type + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void key(bool down, std::uint16_t usage, const std::string&, std::uint8_t) override {
        record((down ? "down " : "up ") + std::to_string(usage));
    }
    void button(const std::string& name, const std::string&) override { record("button " + name); }
    void swipeUp() override { record("swipeUp"); }
    void swipeDown() override { record("swipeDown"); }

    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    bool allOnQueue() const {
        std::lock_guard lock(mutex_);
        return allOnQueue_;
    }

private:
    // Runs on the caller's thread, which is what isCurrent() has to judge, while the test's own
    // thread reads the results through the same mutex.
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(what));
        // Once false it stays false, so a single call from another thread shows at the end however
        // many correct ones follow.
        allOnQueue_ = allOnQueue_ && queue_.isCurrent();
    }

    const Executor& queue_;
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    bool allOnQueue_ = true;
};

WorkflowStep swipe300() {
    WorkflowStep step;
    step.kind = WorkflowStep::Kind::swipe;
    step.x = 0.1;
    step.y = 0.9;
    step.x1 = 0.8;
    step.y1 = 0.2;
    step.ms = 300;
    return step;
}

// Blocks the queue's thread from `after` on until `release` is set, and says when it began.
struct Stall {
    std::promise<void> began;
    std::promise<void> release;
};

void stallQueue(SerialQueue& queue, Nanoseconds after, const std::shared_ptr<Stall>& stall) {
    // The lambda shares ownership of the stall, so both promises live until the queue is done with
    // it. A stall serves once: a promise hands out its future once and takes its value once.
    queue.postAfter(after, [stall] {
        stall->began.set_value();
        stall->release.get_future().wait();
    });
}

TEST(WorkflowExecutorThreads, AStalledThreadStillDeliversEveryPointInOrderAndTheReleaseLast) {
    // The same swipe on the virtual phone supplies the expected calls, so the comparison below
    // covers coordinates and order without repeating the planned path here.
    testing::VirtualPhone reference;
    reference.runToEnd(WorkflowPlayer::run(swipe300(), reference.control, TouchMap::Mode::portrait, true, {}));

    SerialQueue queue("tessaray-test.workflow-main");
    const auto control = std::make_shared<ThreadRecordingControl>(queue);
    const auto stall = std::make_shared<Stall>();
    // Posted before the swipe is spawned, so the 60 ms count from just before its start and the
    // block lands inside its 300 ms.
    stallQueue(queue, std::chrono::milliseconds(60), stall);
    auto handle = spawn(queue, WorkflowPlayer::run(swipe300(), control, TouchMap::Mode::portrait, true, {}));
    stall->began.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well past several planned points
    stall->release.set_value();
    EXPECT_NO_THROW(handle.get());
    EXPECT_EQ(control->names(), reference.control->names());
    EXPECT_TRUE(control->allOnQueue());
}

TEST(WorkflowExecutorThreads, ACancelDuringTheStallLiftsTheFingerAtTheLastPointSent) {
    SerialQueue queue("tessaray-test.workflow-main");
    const auto control = std::make_shared<ThreadRecordingControl>(queue);
    const auto stall = std::make_shared<Stall>();
    stallQueue(queue, std::chrono::milliseconds(60), stall);
    auto handle = spawn(queue, WorkflowPlayer::run(swipe300(), control, TouchMap::Mode::portrait, true, {}));
    stall->began.get_future().wait();
    // Cancelling before the stall is released means the request is already there when the thread
    // resumes; in the other order the swipe could send more points first.
    handle.cancel();  // from this thread, while the queue's thread is held
    stall->release.set_value();
    EXPECT_TRUE(testing::endedCancelled(handle));
    const auto names = control->names();
    // Guards the indexing below, which reads the last two names, and asks for at least two
    // contacts before the release.
    ASSERT_GE(names.size(), 3u);
    EXPECT_LT(names.size(), 20u);  // the full path is 19 contacts and a release
    // The finger must lift where it last was: after "contact 12,34" the last entry has to be
    // "release 12,34". The substr drops the word and its space, leaving the coordinates.
    EXPECT_EQ(names.back(), "release " + names[names.size() - 2].substr(std::string("contact ").size()));
    for (std::size_t index = 0; index + 1 < names.size(); ++index) EXPECT_EQ(names[index].rfind("contact ", 0), 0u);
    EXPECT_TRUE(control->allOnQueue());
}

// An engine on the input socket that speaks protocol 2 and answers every frame as delivered,
// except that it holds back the answers for touches at x `heldX` until released: a stall under
// one caller's input only.
class StallingEngine {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns, even if serve() has not reached accept4 yet.
    StallingEngine(const std::string& path, int heldX) : heldX_(heldX) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingEngine() {
        // Held answers go out first. Shutting the sockets down then ends a blocked accept4 or
        // recv, which lets serve() return and the join finish.
        release();
        ::shutdown(listener_, SHUT_RDWR);
        if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        if (connection_ >= 0) ::close(connection_);
    }
    // Sends the held answers in the order their frames came. With holding_ cleared under the same
    // lock, a touch parsed later is answered at once and cannot be left in held_.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (const std::uint32_t frame : held_) answer(frame);
        held_.clear();
    }

private:
    // Call with mutex_ held, as it reads connection_ and writes to the stream serve() also writes
    // to. The frame number goes out low byte first: frame 258 becomes 2, 1, 0, 0.
    void answer(std::uint32_t frame) {
        const std::uint8_t record[10] = {0x11, static_cast<std::uint8_t>(frame), static_cast<std::uint8_t>(frame >> 8),
                                         static_cast<std::uint8_t>(frame >> 16), static_cast<std::uint8_t>(frame >> 24),
                                         0, 1, 0, 0, 0};
        ::send(connection_, record, sizeof record, MSG_NOSIGNAL);
    }
    void serve() {
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return;
        {
            std::lock_guard lock(mutex_);
            connection_ = accepted;
        }
        std::string bytes;
        std::uint32_t frames = 0;
        char chunk[512];
        for (;;) {
            const ssize_t got = ::recv(accepted, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            bytes.append(chunk, static_cast<std::size_t>(got));
            // One recv may bring several frames or part of one, so this takes off whole frames and
            // leaves the rest in `bytes` for the next read.
            for (;;) {
                const std::size_t length = frameLength(bytes);
                if (length == 0 || length > bytes.size()) break;
                const auto command = static_cast<std::uint8_t>(bytes[0]);
                // Held from the test of holding_ to the push or answer, so release() cannot slip
                // in between and miss this frame.
                std::lock_guard lock(mutex_);
                if (command == 0x10) {
                    const std::uint8_t version[10] = {0x10, 2};
                    ::send(accepted, version, sizeof version, MSG_NOSIGNAL);
                } else {
                    // The coordinate is two bytes, low one first. The casts matter where char is
                    // signed, as a byte of 200 would otherwise read as -56.
                    const int x = static_cast<std::uint8_t>(bytes[2]) | (static_cast<std::uint8_t>(bytes[3]) << 8);
                    // Frames are numbered from 1 in order of arrival, held or not, and the 0x10
                    // exchange above takes no number. The answers can therefore leave out of order
                    // and still name their frame.
                    if (command == 1 && x == heldX_ && holding_)
                        held_.push_back(++frames);
                    else
                        answer(++frames);
                }
                bytes.erase(0, length);
            }
        }
    }
    // 0 while not known yet.
    static std::size_t frameLength(const std::string& bytes) {
        if (bytes.empty()) return 0;
        switch (static_cast<std::uint8_t>(bytes[0])) {
        case 1: return 6;
        // The length depends on a byte that may not have arrived, hence the size check before it
        // is read. A second byte of 4 makes a frame of 7 bytes.
        case 2: return bytes.size() < 2 ? 0 : 3 + static_cast<std::uint8_t>(bytes[1]);
        case 5: return bytes.size() < 6 ? 0 : 6 + static_cast<std::uint8_t>(bytes[5]);
        case 6: return 1;
        default: return 2;
        }
    }

    const int heldX_;
    int listener_ = -1;
    std::mutex mutex_;
    int connection_ = -1;
    bool holding_ = true;
    std::vector<std::uint32_t> held_;
    std::thread thread_;
};

// Two callers tap at once through the application's control client, on real queues and threads:
// the one whose answers come is done while the other's are held, and is told nothing of them.
TEST(WorkflowExecutorThreads, EachCallerIsAnsweredForItsOwnInputWhileAnotherWaitsOnAStall) {
    testing::TempDir folder;
    const std::string path = folder.file("hid.sock");
    // The held x is computed with the same mapping and mode as the tap at 0.75, so it matches that
    // tap's touches and not those of the tap at 0.25.
    StallingEngine engine(path, TouchMap::touchPoint(Point{0.75, 0.5}, TouchMap::Mode::portrait).x);
    const auto client = ControlClient::create("http://127.0.0.1:9");
    client->setHidSocketPath(path);
    const auto control = WorkflowControl::forClient(client);
    SerialQueue queue("tessaray-test.workflow-main");
    // The held one goes first, so the other's input waits behind it in the writer too.
    auto held = spawn(queue, WorkflowPlayer::run(WorkflowStep::tap(0.75, 0.5), control, TouchMap::Mode::portrait, false, {}));
    auto answered =
        spawn(queue, WorkflowPlayer::run(WorkflowStep::tap(0.25, 0.5), control, TouchMap::Mode::portrait, false, {}));
    EXPECT_NO_THROW(answered.get());
    // Checked before engine.release(), while the first tap's answers are still withheld;
    // afterwards it could finish at any moment.
    EXPECT_FALSE(held.isDone());
    engine.release();
    EXPECT_NO_THROW(held.get());
}

}  // namespace
}  // namespace tessaray
