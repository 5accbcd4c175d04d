// The video road's figures, each beside a reference measured in the same run:
//   1. commit_frame of a 1179×2556 BGRA picture into the ring (with a client attached and
//      acknowledging) against a plain memcpy of the same bytes; allocations per frame counted;
//   2. the engine-to-application transit (the reader's endToEndLatency p95) against the p95 of
//      a 15-byte round trip over a Unix stream socket;
//   3. decode plus conversion to BGRA in ms per picture, at the test size and at 1179×2556;
//   4. the whole road through the PhoneSimulator and TessarayEngine programs with 2 credits:
//      sustained frames per second at the reader and the time from the simulator's drawing of
//      a frame (its corner stamp) to the reader's receipt, also in frames.
//
//   bench_video_road [frames for 1 and 2, default 300] [seconds for 4, default 10]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "DezuzOro/VideoSocketReader.h"
#include "FrameStampCodec.h"
#include "Support/Clock.h"
#include "Support/DescriptorPassing.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"
#include "hevc_decoder.h"
#include "hevc_nal.h"
#include "hevc_test_encoder.h"
#include "video_socket.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {
// Counts calls of the replaced operator new on every thread of the program, so a difference of two
// readings also includes what the event loop's thread allocated in between.
std::atomic<std::uint64_t> allocations{0};
}

// Array new ends up here too, as its default form calls this one. A size of zero asks malloc for
// one byte, because malloc(0) may return null and that would be taken for exhausted memory.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both forms of delete must hand the block to free, since the new above takes it from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace tessaray;
using bench::number;
using bench::percentileUs;
using bench::readExactly;
using bench::say;

namespace {

constexpr int phoneWidth = 1179;
constexpr int phoneHeight = 2556;

// Goes through to_chars so that the decimal point does not depend on the C locale: 1.5 becomes
// "1.50x".
std::string ratio(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr) + "x";
}

// The engine's event loop on a thread of its own.
class EventLoop {
public:
    // The work guard keeps run() from returning while no handler is queued; without it the thread
    // could end before the first call.
    EventLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Handlers still queued when stop() is called do not run, so whatever needs the loop to
    // finish, such as a publisher's stop, has to be awaited before this.
    ~EventLoop() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    // Runs the work on the loop's thread and blocks the caller until it is done, which is why
    // capturing locals by reference works here. Called from the loop's own thread, it would wait
    // for itself forever.
    template <typename Work>
    void call(Work work) {
        std::promise<void> done;
        asio::post(io_, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    asio::io_context& io() { return io_; }

private:
    // The order of these members matters: the context and the guard must exist before the thread
    // that runs them starts.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Runs the publisher's stop coroutine on the loop and waits for its completion handler, so the
// loop must still be running. An exception from the coroutine also counts as completion and is
// dropped.
void stopPublisher(EventLoop& loop, tessaray_engine::VideoSocketPublisher& publisher) {
    std::promise<void> done;
    asio::post(loop.io(), [&] {
        asio::co_spawn(loop.io(), publisher.stop(), [&](std::exception_ptr) { done.set_value(); });
    });
    done.get_future().wait();
}


// Plays the client by hand on the same thread that commits, so each frame is acknowledged before
// the next one is begun and no reader thread takes part in the timing.
void commitAgainstMemcpy(int frames) {
    testing::TempDir folder;
    EventLoop loop;
    tessaray_engine::VideoSocketPublisher publisher(
        loop.io().get_executor(), {folder.file("v.sock"), folder.file("v.shm"), 2, 3});
    loop.call([&] { publisher.start(); });
    UniqueFd client = connectUnixSocket(folder.file("v.sock"));
    const std::array<std::uint8_t, 9> hello = rako3::helloMessage();
    writeAll(client.get(), hello.data(), hello.size());
    while (!publisher.begin_frame()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The frame begun above only showed that the publisher was ready to accept one; it is given up
    // so that the measured loop can begin its own.
    publisher.abort_frame();

    const std::size_t stride = tessaray_engine::rakoStride(phoneWidth);
    // Filling both buffers here touches their memory before the clock starts, so the first memcpy
    // does not pay for fresh pages.
    std::vector<std::uint8_t> source(stride * phoneHeight, 0x42);
    std::vector<std::uint8_t> target(source.size());
    std::vector<std::uint64_t> commitNs, memcpyNs;
    std::uint64_t allocated = 0;
    // Five warm-up rounds come before the ones that count: with 300 frames the loop runs 305 times
    // and keeps 300 samples.
    for (int i = 0; i < frames + 5; ++i) {
        while (!publisher.begin_frame()) std::this_thread::yield();
        // The counter is read outside the two clock readings around the commit, so reading it adds
        // nothing to the commit's time.
        const std::uint64_t before = allocations.load();
        const std::uint64_t start = monotonicNow();
        publisher.commit_frame(source.data(), phoneWidth, phoneHeight, stride);
        const std::uint64_t committed = monotonicNow();
        if (i >= 5) allocated += allocations.load() - before;  // the first frames make the ring and bind it
        std::memcpy(target.data(), source.data(), source.size());
        const std::uint64_t copied = monotonicNow();
        if (i >= 5) {
            commitNs.push_back(committed - start);
            memcpyNs.push_back(copied - committed);
        }
        // Read what the engine sent and acknowledge the frame.
        for (;;) {
            std::uint8_t kind = 0;
            // Takes just the kind byte, along with a descriptor if one came with it, and leaves
            // the rest of the message in the stream for the exact reads below.
            auto received = receiveWithDescriptor(client.get(), &kind, 1);
            if (!received) return;
            // This kind carries 26 fixed bytes and then a path, whose length is in the last two,
            // low byte first: 0x2C and 0x01 mean 300 bytes. All of it must be consumed to keep the
            // stream aligned; the frame message is still to come.
            if (kind == 17) {
                char fixed[26];
                readExactly(client.get(), fixed, sizeof fixed);
                std::vector<char> path(static_cast<std::uint8_t>(fixed[24]) | (static_cast<std::uint8_t>(fixed[25]) << 8));
                readExactly(client.get(), path.data(), path.size());
                continue;
            }
            // With the kind byte already read, these 14 bytes complete a 15-byte message, the size
            // used for the round trips in the transit measurement. The first four are the sequence
            // number to acknowledge.
            char body[14];
            readExactly(client.get(), body, sizeof body);
            std::uint32_t seq = 0;
            std::memcpy(&seq, body, 4);
            const auto ack = rako3::ackMessage(seq, 0);
            writeAll(client.get(), ack.data(), ack.size());
            break;
        }
    }
    // With 300 samples the rank is 0.5 × 299 + 0.5 = 150, so p50 is the sample at index 150 of the
    // sorted times.
    const double commitP50 = percentileUs(commitNs, 0.5), memcpyP50 = percentileUs(memcpyNs, 0.5);
    say("commit_frame 1179x2556 BGRA: p50 " + number(commitP50) + " us, memcpy p50 " + number(memcpyP50) +
        " us, ratio " + ratio(commitP50 / memcpyP50) + "; allocations per frame " +
        number(static_cast<double>(allocated) / frames));
    stopPublisher(loop, publisher);
}

// Keeps one frame in flight at a time, so the figure shows the transit itself and not time spent
// queueing behind earlier frames.
void transitAgainstRoundTrip(int frames) {
    testing::TempDir folder;
    EventLoop loop;
    tessaray_engine::VideoSocketPublisher publisher(
        loop.io().get_executor(), {folder.file("v.sock"), folder.file("v.shm"), 2, 3});
    loop.call([&] { publisher.start(); });
    std::shared_ptr<VideoSocketReader> reader = VideoSocketReader::make(folder.file("v.sock"));
    // The handler is stored in the reader; a shared pointer captured there would make the reader
    // own itself and never be freed.
    std::weak_ptr<VideoSocketReader> weak = reader;
    std::atomic<std::uint32_t> lastSeen{0};
    reader->onFrame = [&](const SlotFrame& frame) {
        if (auto self = weak.lock()) self->acknowledge(frame.seq, frame.producedNs);
        lastSeen.store(frame.seq);
    };
    reader->start();
    // A picture of 390 × 4 = 1560 bytes per row and 844 rows, 1,316,640 bytes in all.
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(390) * 4 * 844, 0x20);
    int published = 0;
    while (published < frames) {
        if (!publisher.begin_frame()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        publisher.commit_frame(pixels.data(), 390, 844, 390 * 4);
        // The count doubles as the sequence number to wait for: after the third commit the loop
        // below spins until the reader has seen number 3 or a later one.
        ++published;
        while (lastSeen.load() < static_cast<std::uint32_t>(published)) std::this_thread::yield();
        // The same pause follows each reference round trip below, so both sides are sampled at a
        // similar pace, with the threads idle in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const LatencyWindow::Snapshot transit = reader->endToEndLatency.snapshot();
    reader->stop();
    stopPublisher(loop, publisher);

    // The reference: a FRAME-sized message to an echoing thread and back.
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    UniqueFd near(pair[0]), far(pair[1]);
    // The thread ends when a read or write fails, which the shutdown of the near end brings about;
    // only then can the join return.
    std::thread echo([&] {
        char message[15];
        while (readExactly(far.get(), message, sizeof message) && writeAll(far.get(), message, sizeof message)) {
        }
    });
    std::vector<std::uint64_t> roundTrips;
    for (int i = 0; i < frames; ++i) {
        char message[15] = {};
        const std::uint64_t start = monotonicNow();
        writeAll(near.get(), message, sizeof message);
        readExactly(near.get(), message, sizeof message);
        roundTrips.push_back(monotonicNow() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::shutdown(near.get(), SHUT_RDWR);
    echo.join();
    // Brought to milliseconds to match the snapshot's unit, so the ratio compares like with like;
    // the printed line turns both back into microseconds.
    const double roundTripP95Ms = percentileUs(roundTrips, 0.95) / 1000.0;
    say("engine-to-application transit p95 " + number(transit.p95Ms * 1000) + " us (p50 " + number(transit.p50Ms * 1000) +
        " us, " + std::to_string(transit.count) + " samples), Unix-socket round trip p95 " +
        number(roundTripP95Ms * 1000) + " us, ratio " + ratio(transit.p95Ms / roundTripP95Ms));
}

// Encodes every picture before the decoder exists, so encoding is no part of the times.
void decodeAt(int width, int height, int pictures) {
    tessaray_engine::testing::HevcTestEncoder encoder(width, height, 30);
    struct Unit {
        std::vector<std::uint8_t> annexB;
    };
    std::vector<Unit> units;
    tessaray_engine::device_services::ParameterSets parameters;
    for (int i = 0; i < pictures; ++i) {
        Unit unit;
        // The fill value changes from picture to picture and stays within 40 to 199, so the cast
        // never wraps: picture 22 gets 194 and picture 23 gets 41.
        for (const auto& nal : encoder.encode(static_cast<std::uint8_t>(40 + (i * 7) % 160))) {
            // In HEVC, types 32, 33 and 34 are the video, sequence and picture parameter sets. The
            // decoder is constructed with the last of each, and they also stay in the stream of
            // their unit.
            const int type = tessaray_engine::device_services::hevc::nalType(nal);
            if (type == 32) parameters.vps = nal;
            if (type == 33) parameters.sps = nal;
            if (type == 34) parameters.pps = nal;
            // Annex B separates units by a start code, so one goes before each NAL unit.
            unit.annexB.insert(unit.annexB.end(), {0, 0, 0, 1});
            unit.annexB.insert(unit.annexB.end(), nal.begin(), nal.end());
        }
        units.push_back(std::move(unit));
    }
    std::mutex lock;
    std::condition_variable changed;
    int emitted = 0;
    tessaray_engine::device_services::HevcDecoder decoder(
        parameters,
        [&](tessaray_engine::device_services::PixelBuffer&) {
            std::lock_guard guard(lock);
            ++emitted;
            changed.notify_all();
        },
        {});
    std::vector<std::uint64_t> perPicture;
    for (int i = 0; i < pictures; ++i) {
        const std::uint64_t start = monotonicNow();
        decoder.decode(units[static_cast<std::size_t>(i)].annexB);
        std::unique_lock guard(lock);
        // Waiting on the count and not on the bare notification also covers a picture emitted
        // before the wait begins. Picture 0 needs a count of 1, so every unit has to yield its
        // picture without a later unit being fed.
        changed.wait(guard, [&] { return emitted > i; });
        perPicture.push_back(monotonicNow() - start);
    }
    decoder.close();
    say("decode + BGRA " + std::to_string(width) + "x" + std::to_string(height) + ": p50 " +
        number(percentileUs(perPicture, 0.5) / 1000.0) + " ms, p95 " + number(percentileUs(perPicture, 0.95) / 1000.0) +
        " ms per picture");
}

void wholeRoad(int seconds) {
    testing::TempDir folder;
    testing::SimulatorProcess simulator({"--width", "390", "--height", "844", "--fps", "60"});
    const std::map<std::string, std::string> environment = {
        {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator.usbmuxSocket()},
        {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
        {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
        {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
        {"TESSARAY_RSD_PATH", folder.file("rsd.json")},
        {"TESSARAY_RAKO_CREDITS", "2"}};
    testing::EngineProcess engine(testing::tessarayEnginePath(), {"--udid", "00008110-0000000000000001", "--http-port", "0"},
                                  environment);
    if (!engine.waitForLine("INFO control http://127.0.0.1:")) {
        say("whole road: the engine did not start");
        return;
    }
    // Guards the binding, the samples and the frame counters, which the reader's callbacks write
    // and this function reads at the end.
    std::mutex lock;
    std::optional<RingBinding> binding;
    std::vector<std::uint64_t> drawToReceipt;
    std::uint64_t frames = 0, firstAt = 0, lastAt = 0;
    std::shared_ptr<VideoSocketReader> reader = VideoSocketReader::make(folder.file("video.sock"));
    std::weak_ptr<VideoSocketReader> weak = reader;
    reader->onBind = [&](const RingBinding& ring) {
        std::lock_guard guard(lock);
        binding = ring;
    };
    reader->onFrame = [&](const SlotFrame& frame) {
        // Taken before the lock, so that waiting for it does not count as transit time.
        const std::uint64_t now = monotonicNow();
        {
            std::lock_guard guard(lock);
            // Without a binding, or with a slot outside the ring, there is no picture memory to
            // read; the frame still counts towards the rate.
            if (binding && frame.slot < binding->slots) {
                const auto stamp = phonesim::FrameStampCodec::read(
                    reinterpret_cast<const std::uint8_t*>(binding->slotAddress(frame.slot)), binding->width,
                    binding->height, static_cast<int>(binding->bytesPerRow));
                // The difference is unsigned, so a stamp not older than the receipt would wrap to
                // a huge time or add a zero; such a sample is left out.
                if (stamp && stamp->stampNs < now) drawToReceipt.push_back(now - stamp->stampNs);
            }
            if (frames++ == 0) firstAt = now;
            lastAt = now;
        }
        // Acknowledged only after the stamp has been read from the shared slot, and outside the
        // lock.
        if (auto self = weak.lock()) self->acknowledge(frame.seq, frame.producedNs);
    };
    reader->start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Stopped before the lock is taken below, since both callbacks need that lock to finish.
    reader->stop();
    std::lock_guard guard(lock);
    // A rate needs at least two arrivals, and the percentiles index into the samples, so neither
    // may be computed from less.
    if (frames < 2 || drawToReceipt.empty()) {
        say("whole road: " + std::to_string(frames) + " frames, no stamps read");
        return;
    }
    // The span from first to last arrival holds one interval fewer than frames: 601 frames over 10
    // s make 60.0 per second. Start-up before the first frame is left out.
    const double fps = static_cast<double>(frames - 1) / (static_cast<double>(lastAt - firstAt) / 1e9);
    const double p50Ms = percentileUs(drawToReceipt, 0.5) / 1000.0, p95Ms = percentileUs(drawToReceipt, 0.95) / 1000.0;
    // A time in milliseconds times 60 / 1000 is its length in frames, so 25 ms prints as 1.5.
    say("whole road 390x844 at --fps 60, 2 credits: " + number(fps) + " frames/s at the reader over " +
        std::to_string(frames) + " frames; drawing to receipt p50 " + number(p50Ms) + " ms, p95 " + number(p95Ms) +
        " ms (" + number(p50Ms * 60 / 1000) + " and " + number(p95Ms * 60 / 1000) + " frames at 60 fps)");
    // The engine is asked to end while the simulator and the folder with its sockets still exist;
    // they go when the function returns.
    engine.signal(SIGINT);
    engine.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    // Arguments below the floor are raised to it, and text that atoi reads as 0 is too: "abc"
    // gives 20 frames.
    const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
    // The parts run one after another, so none of them competes with another for the processor
    // while it is timed.
    commitAgainstMemcpy(frames);
    transitAgainstRoundTrip(frames);
    decodeAt(390, 844, 60);
    // 4:2:0 needs an even width: the encoder refuses 1179, so the decode runs one column wider.
    decodeAt(phoneWidth + 1, phoneHeight, 30);
    wholeRoad(seconds);
    return 0;
}
