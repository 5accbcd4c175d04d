// The workflow bar's reload: its time on the main thread with nothing read before (a new bar, as
// at launch) and again with every file read before, and the time until a new bar's list is
// filled, for a library of 50 typical workflows and one of 512 files of 2,048 steps each (the
// listing limit and the step limit). Medians of 7 rounds; the reference is reading the same
// files' bytes alone.
#include "BenchMachine.h"
#include "BenchSupport.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Workflows/WorkflowStore.h"
#include "TessarayApp/WorkflowsUI/PathBar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tessaray;
using bench::medianMs;
using bench::say;
using bench::twoDecimals;
namespace fs = std::filesystem;

namespace {

// Cycles through five step kinds so that a file mixes short and long records: index 7 gives 7 % 5
// = 2, a text step ending in "7".
WorkflowStep step(std::size_t index) {
    switch (index % 5) {
    // Index 5 gives 0.1234567 + 0.5 = 0.6234567; the largest x, at remainder 6, is 0.7234567.
    case 0: return WorkflowStep::tap(0.1234567 + static_cast<double>(index % 7) * 0.1, 0.7654321);
    case 1: return WorkflowStep::swipe(0.5, 0.9012345, 0.4987654, 0.2, 320);
    case 2: return WorkflowStep::type("Hello, w\u00F6rld \U0001F600 " + std::to_string(index));
    case 3: return WorkflowStep::wait(400 + static_cast<std::int64_t>(index));
    default: return WorkflowStep::key(40, 0);
    }
}

void fill(const fs::path& folder, std::size_t files, std::size_t steps) {
    fs::create_directories(folder);
    // save() is given no folder, so this variable has to name it before the first save; the final
    // 1 replaces the value an earlier call set.
    setenv("TESSARAY_WORKFLOWS_DIR", folder.c_str(), 1);
    for (std::size_t index = 0; index < files; ++index) {
        Workflow workflow = Workflow::make("Workflow " + std::to_string(index), {}, 90);
        for (std::size_t s = 0; s < steps; ++s) workflow.steps.push_back(step(s));
        WorkflowStore::save(workflow);
    }
}

// Times are medians in milliseconds; bytes is the folder's total size, and listed comes from the
// last round.
struct Figures {
    double coldMainMs;
    double filledMs;
    double warmMainMs;
    double readMs;
    std::uintmax_t bytes;
    int listed;
};

double sinceMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Figures measure(const fs::path& folder, Executor& mainQueue) {
    setenv("TESSARAY_WORKFLOWS_DIR", folder.c_str(), 1);
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder)) bytes += entry.file_size();
    // Reading comes first, so the bar's rounds meet files whose bytes have just been read: cold
    // means new to the bar, not to the disk.
    const double readMs = medianMs(7, [&] {
        std::string buffer;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            buffer.assign(std::istreambuf_iterator<char>(in), {});
        }
    });
    std::vector<double> cold, filled;
    int listed = 0;
    for (int round = 0; round < 7; ++round) {
        // The bar's own construction reloads: time it from there.
        const auto start = std::chrono::steady_clock::now();
        PathBar bar(nullptr, &mainQueue);
        // Taken when the constructor returns and before events are processed, so it holds only the
        // time the caller was blocked.
        cold.push_back(sinceMs(start));
        // Nothing else runs the application's event loop, so it is pumped here until the list is
        // filled. The 200 µs sleep keeps the wait from spinning and limits how finely filled is
        // measured.
        while (bar.libraryNames().isLoading()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        filled.push_back(sinceMs(start));
        // One popup entry is not counted as a workflow, so 50 listed files mean a count of 51.
        listed = bar.pathsPopup()->count() - 1;
    }
    // This bar is filled before timing starts, so the reloads below find every file already read.
    PathBar warm(nullptr, &mainQueue);
    while (warm.libraryNames().isLoading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double warmMs = medianMs(7, [&] { warm.reloadPaths(std::nullopt); });
    std::sort(cold.begin(), cold.end());
    std::sort(filled.begin(), filled.end());
    // After sorting, index 3 is the middle of seven values. The order here must follow the fields
    // of Figures, as swapped doubles would still compile.
    return {cold[3], filled[3], warmMs, readMs, bytes, listed};
}

std::string line(const std::string& what, const Figures& f) {
    return "  " + what + ", " + std::to_string(f.listed) + " listed: main thread " + twoDecimals(f.coldMainMs) +
           " ms, list filled after " + twoDecimals(f.filledMs) + " ms, again with every file known " +
           twoDecimals(f.warmMainMs) + " ms   (reference, reading the bytes alone: " + twoDecimals(f.readMs) + " ms)";
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    // Qt picks its platform plugin while QApplication is constructed, so this must come first;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/tessaray-bench-bar-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    fill(root / "typical", 50, 24);
    fill(root / "worst", WorkflowStore::maxListedFiles, WorkflowStore::maxSteps);

    QtMainExecutor mainQueue;
    const Figures typical = measure(root / "typical", mainQueue);
    const Figures worst = measure(root / "worst", mainQueue);
    fs::remove_all(root);

    say("workflow bar reload, medians of 7 rounds:");
    say(line("50 typical files (" + std::to_string(typical.bytes / 1024) + " KiB)", typical));
    say(line("512 files of 2048 steps (" + std::to_string(worst.bytes / (1024 * 1024)) + " MiB)", worst));
    const bool met = typical.coldMainMs <= 50 && worst.coldMainMs <= 200 && worst.warmMainMs <= 50;
    say(std::string("  goal <= 50 ms typical, the main thread never held 200 ms: ") + (met ? "met" : "missed"));
    // The exit status tells whether both libraries were listed in full; a missed time goal still
    // returns 0.
    return typical.listed == 50 && worst.listed == 512 ? 0 : 1;
}
