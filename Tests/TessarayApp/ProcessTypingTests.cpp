// Typing through the local API of the real program onto a phone set to the same keyboard layout,
// judged by the text the phone's field then holds.
#include "RunningProgramFixture.h"
#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaray::testing {
namespace {

struct TypingCase {
    const char* layout;
    std::string text;
    // What the phone's field holds afterwards.
    std::string phoneText;
    // Characters that had to come through the shared clipboard.
    int pastes;
};

std::ostream& operator<<(std::ostream& out, const TypingCase& c) { return out << c.layout; }

class ProcessTypingTest : public RunningProgramTest, public ::testing::WithParamInterface<TypingCase> {
protected:
    // The program types for the layout the phone has; the variables reach it from this process.
    ProcessTypingTest() {
        layout_.set("TESSARAY_KB_PHONE", std::string(GetParam().layout));
        layout_.set("TESSARAY_KB_PASTE", std::nullopt);
    }

private:
    EnvironmentScope layout_;
};

// A letter the layout has a key for is typed with that key, one it composes with a dead accent as
// the accent and the letter, anything else arrives through the clipboard: no letter loses its
// accent. Typographic quotes and dashes are typed as the ASCII characters they read as.
TEST_P(ProcessTypingTest, TheTextTypedIsThePhonesText) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    simulator_->control({{"op", "keyboard"}, {"layout", GetParam().layout}});
    // Notes, with its focused field, from its icon (fourth in the first row).
    postJSON(base + "/v1/tap", R"({"x":0.875,"y":0.115})");
    ASSERT_EQ(phoneFrontBecomes("com.apple.mobilenotes")["frontApp"], "com.apple.mobilenotes");
    const int pastesBefore = phoneStateWhen([](const json&) { return true; })["phone"]["counters"].value("pastes", 0);

    EXPECT_EQ(postJSON(base + "/v1/type", json{{"text", GetParam().text}}.dump(), 60)["ok"], true);
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == GetParam().phoneText; });
    EXPECT_EQ(state["typedText"], GetParam().phoneText) << state.dump();
    EXPECT_EQ(state["phone"]["counters"].value("pastes", 0) - pastesBefore, GetParam().pastes) << state.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcessTypingTest,
    ::testing::Values(
        // No key has an accent: Ç, é, à and ½ are pasted.
        TypingCase{"us", "\u00C7a d\u00E9j\u00E0 \u201Cvu\u201D \u2013 \u00BD", "\u00C7a d\u00E9j\u00E0 \"vu\" - \u00BD", 4},
        // é à ç ù on their keys, ê and ë after ^ and ¨; € and ² pasted.
        TypingCase{"fr", "\u00E9\u00E0\u00E7\u00F9 \u20AC \u00B2 \u00EAtre No\u00EBl o\u00F9",
                   "\u00E9\u00E0\u00E7\u00F9 \u20AC \u00B2 \u00EAtre No\u00EBl o\u00F9", 2},
        // ü ß Ä on their keys, € with option, é and ê after ´ and ^; ñ pasted.
        TypingCase{"de", "Gr\u00FC\u00DFe \u00C4pfel \u20AC caf\u00E9 cr\u00EApe a\u00F1o",
                   "Gr\u00FC\u00DFe \u00C4pfel \u20AC caf\u00E9 cr\u00EApe a\u00F1o", 1}),
    [](const ::testing::TestParamInfo<TypingCase>& info) { return std::string(info.param.layout); });

}  // namespace
}  // namespace tessaray::testing
