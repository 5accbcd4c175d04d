// The bounded loader under load: how much memory refusing an oversized reply takes, and how soon
// a cancelled call throws.
//
//   bench_providers [--rounds N]
//
// Memory: the peak of the bytes allocated through operator new (counted by this program's own
// operator new and delete) above what was allocated before the round, while a 2 MiB-capped load
// refuses a chunked body of 8 MiB. The endpoint's body is built before the round starts; its
// 16 KiB chunk buffers count too. libcurl's own buffers (fixed, 16 KiB per transfer with its
// defaults) come from malloc and are not counted.
// Cancellation: from SpawnedTask::cancel() to get() returning with CancellationError, for a call
// whose reply is held back by the endpoint.

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Providers/BoundedURLSessionDataLoader.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

using namespace tessaray;
using testing::FakeChatEndpoint;
using Reply = FakeChatEndpoint::Reply;

namespace {

constexpr std::int64_t cap = 2 * 1024 * 1024;

std::atomic<std::int64_t> allocated{0};
std::atomic<std::int64_t> peak{0};

// Each block carries its size in front of it.
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    auto* block = static_cast<char*>(std::malloc(size + header));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const auto now = allocated.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    auto seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block + header;
}

void release(void* pointer) {
    if (!pointer) return;
    char* block = static_cast<char*>(pointer) - header;
    allocated.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    int rounds = 50;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);

    FakeChatEndpoint endpoint;
    SerialQueue queue("bench.providers");
    BoundedURLSessionDataLoader loader;
    HttpRequest request;
    request.url = endpoint.baseURL() + "/models";

    long worstKiB = 0;
    for (int round = 0; round < rounds; ++round) {
        endpoint.enqueue(FakeChatEndpoint::Route::models, Reply::bytes(8 * 1024 * 1024, Reply::Framing::chunked));
        const std::int64_t before = allocated.load();
        peak.store(before);
        try {
            spawn(queue, loader.data(request, cap)).get();
            bench::say("providers: the oversized body was not refused");
            return 1;
        } catch (const BoundedURLSessionDataError&) {
        }
        worstKiB = std::max(worstKiB, static_cast<long>((peak.load() - before) / 1024));
    }
    bench::say("providers refusal peak allocation: worst " + std::to_string(worstKiB) + " KiB over " +
               std::to_string(rounds) + " rounds (goal <= " + std::to_string(cap / 1024 + 64) + " KiB)");

    std::vector<std::uint64_t> samples;
    auto held = Reply::bytes(10, Reply::Framing::contentLength);
    held.stall = Reply::Stall::beforeHeaders;
    for (int round = 0; round < rounds * 4; ++round) {
        endpoint.enqueue(FakeChatEndpoint::Route::models, held);
        const auto seen = endpoint.requestCount();
        auto running = spawn(queue, loader.data(request, cap));
        endpoint.waitForRequests(seen + 1);
        const std::uint64_t start = monotonicNow();
        running.cancel();
        try {
            running.get();
        } catch (const CancellationError&) {
        }
        samples.push_back(monotonicNow() - start);
    }
    bench::say("providers cancel-to-throw: p50 " + bench::number(bench::percentileUs(samples, 0.5) / 1000.0) +
               " ms, p95 " + bench::number(bench::percentileUs(samples, 0.95) / 1000.0) + " ms, max " +
               bench::number(bench::percentileUs(samples, 1.0) / 1000.0) + " ms over " + std::to_string(samples.size()) +
               " calls (goal <= 50 ms)");
    return 0;
}
