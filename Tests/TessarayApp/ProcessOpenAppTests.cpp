// Opening an app by name with the real programs: Tessaray's open-by-name script through its own
// engine on the phone simulator, judged by the phone's state and event log.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessaray::testing {
namespace {

using nlohmann::json;

class ProcessOpenAppTest : public RunningProgramTest {};

// The script ends with three ways to open the search's top hit (the hit, the keyboard's open key,
// Return), as it cannot see which one took: the app opens once, and none of them lands in it.
TEST_F(ProcessOpenAppTest, OpenByNameOpensTheAppOnceAndTouchesNothingInIt) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    struct Case {
        const char* name;
        const char* bundle;
    };
    for (const Case& c : {Case{"Settings", "com.apple.Preferences"}, Case{"Notes", "com.apple.mobilenotes"}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t since = nextEvent();
        const json before = phoneStateWhen([](const json&) { return true; });
        EXPECT_EQ(postJSON(base + "/v1/open", json{{"app", c.name}}.dump(), 60),
                  (json{{"ok", true}, {"action", "open"}, {"app", c.name}}));
        const json state = phoneFrontBecomes(c.bundle);
        EXPECT_EQ(state["frontApp"], c.bundle);
        EXPECT_EQ(state["phone"]["overlay"], "none");
        EXPECT_EQ(state["phone"]["selectedListRow"], -1);
        EXPECT_EQ(state["typedText"], before["typedText"]);
        EXPECT_EQ(state["phone"]["counters"]["launches"].get<int>(), before["phone"]["counters"]["launches"].get<int>() + 1);

        // Nothing reaches the app once it is in front: no touch, no key pressed.
        const std::vector<json> entries = eventsSince(since);
        const auto front = std::find_if(entries.begin(), entries.end(), [&](const json& e) {
            return e["kind"] == "app.state" && e["bundleIdentifier"] == c.bundle && e["state"] == "Foreground Running";
        });
        ASSERT_NE(front, entries.end());
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const json& e) {
                      return e["kind"] == "app.state" && e["bundleIdentifier"] == c.bundle && e["state"] == "Foreground Running";
                  }),
                  1);
        for (auto entry = front; entry != entries.end(); ++entry) {
            EXPECT_NE((*entry)["kind"], "hid.touch") << entry->dump();
            if ((*entry)["kind"] == "hid.keyboard") {
                EXPECT_EQ((*entry)["usages"], json::array()) << entry->dump();
            }
        }
    }
}

}  // namespace
}  // namespace tessaray::testing
