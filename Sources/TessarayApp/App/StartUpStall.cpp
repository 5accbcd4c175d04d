/*
 * Reads TESSARAY_STARTUP_STALL once, at the first call, so later changes to the variable have no
 * effect, and parks the calling thread at the matching step.
 */
#include "TessarayApp/App/StartUpStall.h"

#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <chrono>
#include <string>
#include <thread>

namespace tessaray {

void startUpStep(std::string_view step) {
    static const std::string stalled = Environment::get("TESSARAY_STARTUP_STALL").value_or("");
    if (stalled != step) return;
    writeStderrLine("Tessaray: stalled at start-up step " + stalled);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tessaray
