// The library's two costly reads: loading and validating a file just under 2 MB with 2,048 steps,
// and listing a folder of 50 typical files. Medians of 15 rounds; the reference is reading the
// same 2 MB file's bytes alone.
#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Support/AtomicFile.h"
#include "TessarayApp/Workflows/WorkflowCoding.h"
#include "TessarayApp/Workflows/WorkflowStore.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tessaray;
using bench::number;
using bench::medianMs;
using bench::say;
using bench::twoDecimals;
namespace fs = std::filesystem;

namespace {

// The kind follows index % 5, so 24 steps hold five each of the first four kinds and four of the
// last.
WorkflowStep typical(std::size_t index) {
    switch (index % 5) {
    case 0: return WorkflowStep::tap(0.1234567 + index % 7 * 0.1, 0.7654321);
    case 1: {
        WorkflowStep swipe;
        swipe.kind = WorkflowStep::Kind::swipe;
        swipe.x = 0.5;
        swipe.y = 0.9012345;
        swipe.x1 = 0.4987654;
        swipe.y1 = 0.2;
        swipe.ms = 320;
        return swipe;
    }
    case 2: return WorkflowStep::type("Hello, w\u00F6rld \U0001F600 " + std::to_string(index));
    case 3: return WorkflowStep::wait(400 + static_cast<std::int64_t>(index));
    default: return WorkflowStep::key(40, 0);
    }
}

// A valid 2,048-step file padded with unknown members to just under the size limit.
std::string bigFile() {
    Workflow workflow;
    workflow.name = "Big";
    workflow.createdAt = "2026-12-16T01:02:03Z";
    workflow.latencyP95Ms = 80;
    for (std::size_t index = 0; index < WorkflowStore::maxSteps; ++index) workflow.steps.push_back(typical(index));
    std::string bytes = WorkflowCoding::encode(workflow);
    // Both sizes are unsigned, so the encoded workflow must be smaller than the limit for this to
    // be the space left.
    const std::size_t room = WorkflowStore::maxFileBytes - bytes.size();
    // The inserted member takes 19 characters around its filler, so taking off 20 leaves at least
    // one byte spare per step. A room of 1,024,000 would give 500 - 20 = 480 filler characters,
    // 499 inserted per step and 2,048 bytes left over.
    const std::size_t perStep = room / WorkflowStore::maxSteps - 20;
    std::string padded;
    std::size_t at = 0;
    // Must match the spacing encode() writes; with no match the loop ends at once and the bytes
    // come back unpadded.
    const std::string marker = "\"kind\" : ";
    while (true) {
        const std::size_t next = bytes.find(marker, at);
        if (next == std::string::npos) break;
        padded.append(bytes, at, next - at);
        // The note goes in just before a step's kind member, so the step keeps its own members and
        // the JSON stays well formed.
        padded += "\"note\" : \"" + std::string(perStep, 'n') + "\",\n      ";
        at = next;
        padded += marker;
        // Moves past the marker just copied; otherwise the next search would find it again and the
        // loop would not end.
        at += marker.size();
    }
    padded.append(bytes, at, std::string::npos);
    return padded;
}

}  // namespace

int main() {
    tessaray::bench::sayMachine();
    char pattern[] = "/tmp/tessaray-bench-workflows-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path big = root / "big";
    const fs::path fifty = root / "fifty";
    fs::create_directories(big);
    fs::create_directories(fifty);

    const std::string bytes = bigFile();
    // Written directly, because the padding exists only in these bytes and not in the Workflow
    // they came from.
    writeFileAtomically(big / "Big.json", bytes);
    // The store takes its folder from this variable, so it is switched before each group of store
    // calls.
    setenv("TESSARAY_WORKFLOWS_DIR", fifty.c_str(), 1);
    for (int index = 0; index < 50; ++index) {
        Workflow workflow = Workflow::make("Typical " + std::to_string(index), {}, 90);
        for (std::size_t step = 0; step < 24; ++step) workflow.steps.push_back(typical(step));
        WorkflowStore::save(workflow);
    }

    // Both timed reads add their results here, and the exit status depends on the sum.
    std::size_t steps = 0;
    const double readMs = medianMs(15, [&] {
        std::ifstream in(big / "Big.json", std::ios::binary);
        std::string whole(bytes.size(), '\0');
        in.read(whole.data(), static_cast<std::streamsize>(whole.size()));
        steps += in.gcount() > 0;
    });
    setenv("TESSARAY_WORKFLOWS_DIR", big.c_str(), 1);
    const double loadMs = medianMs(15, [&] { steps += WorkflowStore::load(big / "Big.json").steps.size(); });
    setenv("TESSARAY_WORKFLOWS_DIR", fifty.c_str(), 1);
    std::size_t listed = 0;
    const double listMs = medianMs(15, [&] { listed = WorkflowStore::list().size(); });
    fs::remove_all(root);

    say("workflow library, medians of 15 rounds:");
    say("  load and validate " + std::to_string(bytes.size()) + " bytes, 2048 steps   " + twoDecimals(loadMs) +
        " ms   (reference, reading the bytes alone: " + twoDecimals(readMs) + " ms)");
    say("  list a folder of " + std::to_string(listed) + " files                 " + twoDecimals(listMs) + " ms");
    say(std::string("  goal <= 50 ms each: ") + (loadMs <= 50 && listMs <= 50 ? "met" : "missed"));
    // The times do not affect the exit status; a missed goal is only printed.
    return steps > 0 ? 0 : 1;
}
