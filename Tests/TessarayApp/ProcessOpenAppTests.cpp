// Opening an app by name with the real programs: Tessaray's open-by-name script through its own
// engine on the phone simulator, judged by the phone's state and event log.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace tessaray::testing {
namespace {

using nlohmann::json;

class ProcessOpenAppTest : public RunningProgramTest {
protected:
    // The phone's touches and buttons after `since`, a line each with its time, for a failure's text.
    std::string touchesText(std::int64_t since) {
        std::string text = "what the phone got:";
        for (const json& entry : eventsSince(since))
            if (entry["kind"] == "hid.touch" || entry["kind"] == "hid.button") text += "\n" + entry.dump();
        return text;
    }
};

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
                  (json{{"ok", true}, {"action", "open"}, {"app", c.name}}))
            << touchesText(since);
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

// A name longer than any app's is refused before anything reaches the phone.
TEST_F(ProcessOpenAppTest, ANameTooLongIsRefusedWithNothingAtThePhone) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::int64_t since = nextEvent();
    EXPECT_EQ(postJSON(base + "/v1/open", json{{"app", std::string(600, 'q')}}.dump()),
              (json{{"ok", false}, {"error", "app exceeds 100 characters"}}));
    EXPECT_EQ(postJSON(base + "/v1/do", json{{"steps", {{{"op", "open"}, {"app", std::string(101, 'q')}}}}}.dump()),
              (json{{"ok", false}, {"error", "app exceeds 100 characters"}, {"at", 0}, {"done", json::array()}}));
    // Nothing comes to the phone, whatever the time.
    std::this_thread::sleep_for(1s);
    for (const json& entry : eventsSince(since))
        EXPECT_FALSE(entry["kind"].get<std::string>().starts_with("hid.")) << entry.dump();
}

// A client that goes while its app's name is being typed takes the rest of the opening with it:
// the typing stops, and neither the top hit nor Return is pressed.
TEST_F(ProcessOpenAppTest, AnOpeningStopsWhenItsClientGoes) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string name(100, 'q');
    Output output;
    SerialQueue exits("tessaray.test.curl");
    auto client = ChildProcess::spawn(
        {"/usr/bin/curl",
         {"--silent", "-X", "POST", "-H", "Content-Type: application/json", "--data", json{{"app", name}}.dump(),
          base + "/v1/open"},
         Environment::childEnvironment({})},
        output.handler(), nullptr, exits);
    const json typing = phoneStateWhen([](const json& s) { return s["phone"]["searchText"].get<std::string>().size() >= 3; });
    ASSERT_GE(typing["phone"]["searchText"].get<std::string>().size(), 3u) << typing.dump();
    const std::int64_t gone = nextEvent();
    client->sendSignal(SIGKILL);
    ASSERT_TRUE(client->waitForExit(10s));

    // The key reports stop coming: a quiet second with none.
    std::size_t reports = 0;
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1s);
        const auto now = events("hid.keyboard", gone, 0).size();
        if (now == reports) break;
        reports = now;
    }
    const json state = phoneStateWhen([](const json&) { return true; });
    EXPECT_LT(state["phone"]["searchText"].get<std::string>().size(), name.size()) << state.dump();
    EXPECT_EQ(state["heldUsages"], json::array());
    for (const json& entry : eventsSince(gone)) {
        EXPECT_NE(entry["kind"], "hid.touch") << entry.dump();
        if (entry["kind"] == "hid.keyboard") {
            const auto usages = entry["usages"].get<std::vector<int>>();
            EXPECT_EQ(std::count(usages.begin(), usages.end(), 40), 0) << entry.dump();
        }
    }
}

}  // namespace
}  // namespace tessaray::testing
