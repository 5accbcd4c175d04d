/*
 * Picks the vector code to run from three limits: what the processor supports, the cap an
 * environment variable sets, and the path settle() recorded. The first two are worked out once and
 * kept, while the third is an atomic that may be replaced during the run. The enum's order,
 * narrowest first, is what lets std::min and <= combine them.
 */
#include "Platform/Imaging/VectorPath.h"

#include <algorithm>
#include <atomic>

#include "Support/Environment.h"
#include "Support/StderrLine.h"

namespace tessaray::VectorPathValues {
namespace {

constexpr std::string_view variable = "TESSARAY_VECTOR_PATH";

VectorPath processorWidest() {
    // The AVX2 passes use the 256-bit integer forms only; the AVX-512 ones the foundation's.
    static const VectorPath widest = __builtin_cpu_supports("avx512f") ? VectorPath::avx512
                                     : __builtin_cpu_supports("avx2")  ? VectorPath::avx2
                                                                        : VectorPath::plain;
    return widest;
}

}  // namespace

std::string rawValue(VectorPath path) {
    switch (path) {
        case VectorPath::plain: return "plain";
        case VectorPath::avx2: return "avx2";
        case VectorPath::avx512: return "avx512";
    }
    return "plain";
}

std::optional<VectorPath> fromRaw(std::string_view raw) {
    for (const VectorPath path : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512})
        if (raw == rawValue(path)) return path;
    return std::nullopt;
}

std::vector<VectorPath> processorPaths() {
    std::vector<VectorPath> paths;
    for (const VectorPath path : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512})
        if (path <= processorWidest()) paths.push_back(path);
    return paths;
}

VectorPath cappedBy(const std::optional<std::string>& setting) {
    const VectorPath widest = processorWidest();
    if (!setting || setting->empty()) return widest;
    const auto cap = fromRaw(*setting);
    if (!cap) {
        writeStderrLine("Imaging: " + std::string(variable) + " is not avx512, avx2 or plain; using " + rawValue(widest));
        return widest;
    }
    // A cap wider than the processor is held to it: avx512 on an AVX2 machine gives avx2.
    return std::min(*cap, widest);
}

namespace {

VectorPath cap() {
    static const VectorPath path = cappedBy(Environment::get(std::string(variable)));
    return path;
}

// None (-1) until the measured path is known.
std::atomic<int> settled{-1};

}  // namespace

std::vector<VectorPath> allowedPaths() {
    std::vector<VectorPath> paths = processorPaths();
    // The cap is at least plain, so the list is never empty.
    std::erase_if(paths, [](VectorPath path) { return path > cap(); });
    return paths;
}

VectorPath chosen() {
    const int measured = settled.load(std::memory_order_relaxed);
    // Until a path is settled AVX2 stands in, still under the cap: a plain cap gives plain, an
    // avx512 cap gives avx2.
    return std::min(cap(), measured < 0 ? VectorPath::avx2 : static_cast<VectorPath>(measured));
}

// Relaxed order is enough, as no other data is published through this number.
void settle(VectorPath path) { settled.store(static_cast<int>(std::min(path, cap())), std::memory_order_relaxed); }

VectorPath runnable(VectorPath wanted) { return std::min(wanted, processorWidest()); }

}  // namespace tessaray::VectorPathValues
