// Time from HidSocketClient::touch() to the frame being read by a server in this process, next to
// a raw write-and-read round trip on a socket pair measured in the same run (the reference of the
// ratio), and a raw one-way write to a reader thread for context. The touch crosses two threads
// (caller -> writer queue -> server), each a wake-up of a sleeping thread; the round trip's two
// wake-ups often stay on one CPU. Samples of the kinds are interleaved one by one, so that all three
// meet the same load on this shared, noisy machine, and the goal is judged from paired runs: the p95
// of each of 8 stretches of the samples, the median of them for each kind.
//
//   bench_input_socket [samples per kind, default 4000]

#include "ControlKit/HidSocketClient.h"
#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Support/Clock.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaray;

namespace {

using bench::number;
using bench::pairedRunsPercentileUs;
using bench::percentileUs;
using bench::readExactly;
using bench::say;

// Writes 6-byte frames on one end of a socket pair; a second thread echoes them back.
class RawRoundTrip {
public:
    RawRoundTrip() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        mine_.reset(pair[0]);
        echo_.reset(pair[1]);
        thread_ = std::thread([this] {
            char frame[6];
            while (readExactly(echo_.get(), frame, sizeof(frame)))
                if (!writeAll(echo_.get(), frame, sizeof(frame))) break;
        });
    }
    ~RawRoundTrip() {
        ::shutdown(mine_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint64_t once() {
        char frame[6] = {1, 1, 0, 0x40, 0, 0x7F};
        const auto start = monotonicNow();
        if (!writeAll(mine_.get(), frame, sizeof(frame)) || !readExactly(mine_.get(), frame, sizeof(frame))) std::abort();
        return monotonicNow() - start;
    }

private:
    UniqueFd mine_, echo_;
    std::thread thread_;
};

// Writes 6-byte frames on one end of a socket pair; a reader thread stamps each one as its read
// returns. One hop, the same as the writer's last one.
class RawOneWay {
public:
    RawOneWay() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        mine_.reset(pair[0]);
        reader_.reset(pair[1]);
        thread_ = std::thread([this] {
            char frame[6];
            while (readExactly(reader_.get(), frame, sizeof(frame))) {
                const auto at = monotonicNow();
                {
                    std::lock_guard lock(mutex_);
                    lastArrival_ = at;
                    ++arrivals_;
                }
                arrived_.notify_one();
            }
        });
    }
    ~RawOneWay() {
        ::shutdown(mine_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint64_t once() {
        const char frame[6] = {1, 1, 0, 0x40, 0, 0x7F};
        const auto start = monotonicNow();
        if (!writeAll(mine_.get(), frame, sizeof(frame))) std::abort();
        std::unique_lock lock(mutex_);
        const auto count = ++sent_;
        arrived_.wait(lock, [&] { return arrivals_ >= count; });
        return lastArrival_ - start;
    }

private:
    UniqueFd mine_, reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t sent_ = 0;
    std::uint64_t arrivals_ = 0;
    std::uint64_t lastArrival_ = 0;
    std::thread thread_;
};

// A listener that stamps each 6-byte frame the moment its read returns.
class StampingServer {
public:
    explicit StampingServer(const std::string& path) : listener_(listenUnixSocket(path)) {
        if (!listener_) std::abort();
        thread_ = std::thread([this] {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char frame[6];
            while (connection && readExactly(connection.get(), frame, sizeof(frame))) {
                const auto at = monotonicNow();
                {
                    std::lock_guard lock(mutex_);
                    lastArrival_ = at;
                    ++arrivals_;
                }
                arrived_.notify_one();
            }
        });
    }
    ~StampingServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    // Waits for arrival number `count` and returns its stamp.
    std::uint64_t waitForArrival(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return arrivals_ >= count; });
        return lastArrival_;
    }

private:
    UniqueFd listener_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t lastArrival_ = 0;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    int samplesPerKind = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (samplesPerKind < 100) samplesPerKind = 100;

    char folder[] = "/tmp/bench-input-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string path = std::string(folder) + "/hid.sock";

    std::vector<std::uint64_t> raw, oneWay, touch;
    {
        StampingServer server(path);
        RawRoundTrip roundTrip;
        RawOneWay direct;
        auto client = HidSocketClient::create(path);
        std::uint64_t sent = 0;
        auto touchOnce = [&] {
            const auto start = monotonicNow();
            client->touch("contact", static_cast<std::uint32_t>(sent & 0xFFFF), 100);
            return server.waitForArrival(++sent) - start;
        };
        // Warm up: the first frame connects; threads and caches settle.
        for (int i = 0; i < 200; ++i) {
            touchOnce();
            roundTrip.once();
            direct.once();
        }
        for (int i = 0; i < samplesPerKind; ++i) {
            raw.push_back(roundTrip.once());
            oneWay.push_back(direct.once());
            touch.push_back(touchOnce());
        }
        client.reset();
    }
    ::unlink(path.c_str());
    ::rmdir(folder);

    const double rawP50 = percentileUs(raw, 0.50), rawP95 = percentileUs(raw, 0.95);
    const double touchP50 = percentileUs(touch, 0.50), touchP95 = percentileUs(touch, 0.95);
    // The verdict from paired runs: each kind's p95 over stretches of the interleaved samples, the
    // median of them.
    constexpr int pairedRuns = 8;
    const double touchRuns = pairedRunsPercentileUs(touch, pairedRuns, 0.95);
    const double rawRuns = pairedRunsPercentileUs(raw, pairedRuns, 0.95);
    const double ratio = touchRuns / rawRuns;
    say("input_socket: samples " + std::to_string(raw.size()) + " per kind");
    say("input_socket: raw socket-pair round trip    p50 " + number(rawP50) + " us  p95 " + number(rawP95) + " us");
    say("input_socket: raw one-way to a reader thread p50 " + number(percentileUs(oneWay, 0.50)) + " us  p95 " +
        number(percentileUs(oneWay, 0.95)) + " us");
    say("input_socket: touch() to server read         p50 " + number(touchP50) + " us  p95 " + number(touchP95) + " us");
    say("input_socket: p95 medians of " + std::to_string(pairedRuns) + " paired runs: touch " + number(touchRuns) +
        " us, raw " + number(rawRuns) + " us; ratio touch/raw " + number(ratio * 100) + "% (goal: within 150%) " +
        (ratio <= 1.5 ? "met" : "missed"));
    return 0;
}
