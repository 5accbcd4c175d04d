/*
 * Checks the JSON object made from the monitor's state and a given time, with no monitor running.
 * The state is a plain value whose fields the tests set by hand, and the exact text fixes the
 * order of the keys as well as their values.
 */
#include <gtest/gtest.h>

#include "foreground_state.h"
#include "json_text.h"

namespace tessaray_engine {
namespace {

TEST(ForegroundState, NothingKnownAtStart) {
  EXPECT_EQ(jsonText(ForegroundState{}.object(1000.0)),
            R"({"available": false, "fresh": false, "monitor": "starting", "bundleId": null, "name": null, )"
            R"("state": "unknown", "timestamp": null})");
}

TEST(ForegroundState, AnAppWithItsAgeAndTheMonitorsCondition) {
  ForegroundState state;
  state.app = ForegroundApp{"com.apple.mobilenotes", "Notes", "Foreground Running", 1000.25};
  state.monitorConnected = true;
  // The age is 1001.5 - 1000.25 = 1.25 s, given as 1250 ms.
  EXPECT_EQ(jsonText(state.object(1001.5)),
            R"({"available": true, "fresh": true, "monitor": "connected", "bundleId": "com.apple.mobilenotes", )"
            R"("name": "Notes", "state": "Foreground Running", "timestamp": 1000.25, "ageMs": 1250})");
  // A clock behind the app's time gives an age of 0.
  EXPECT_EQ(state.object(999.0)["ageMs"], 0);
}

TEST(ForegroundState, ARecordedErrorMeansRetrying) {
  ForegroundState state;
  state.monitorError = "instruments unavailable";
  state.lastState = "Background Running";
  state.lastTransitionTime = 12.5;
  // With no app in front, state and timestamp come from the last state and its transition time,
  // and the identifier and name are null.
  EXPECT_EQ(jsonText(state.object(20.0)),
            R"({"available": false, "fresh": false, "monitor": "retrying", "bundleId": null, "name": null, )"
            R"("state": "Background Running", "timestamp": 12.5, "error": "instruments unavailable"})");
  // An app known from before the monitor failed is available but not fresh.
  state.app = ForegroundApp{"com.apple.Maps", "Maps", "Foreground Running", 19.0};
  EXPECT_EQ(state.object(20.0)["fresh"], false);
  EXPECT_EQ(state.object(20.0)["available"], true);
}

}  // namespace
}  // namespace tessaray_engine
