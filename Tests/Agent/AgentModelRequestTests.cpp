/*
 * Checks the chat request built for a step of a phone agent: a system message with the rules, then
 * a user message with the goal and what is on the screen. Small helpers fill in the goal and the
 * limits, so a test varies just the part it is about. Expected user texts are written out in full,
 * which fixes the order of the blocks, the blank lines between them and the treatment of absent,
 * empty and overlong values. A change of wording in the prompt therefore shows up here as a
 * failure.
 */
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Agent/PhoneAgentCoordinator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessaray {
namespace {

const AgentRunLimits serviceLimits = AIPhoneAgentService::runLimits(12);

// The limits are positional: the eighth is the cut for the screen text and the eleventh the token
// budget of the reply. The others stay fixed, so a result depends on just the values passed in.
AgentRunLimits withObservationAndTokens(std::int64_t observationCharacters, std::int64_t responseTokens,
                                        std::set<std::string> buttons = AgentRunLimits::defaultAllowedButtons()) {
    return AgentRunLimits(12, 3, 24, 512, 128, 2000, 2000, observationCharacters, 4, 200, responseTokens, buttons);
}

// Observations are filled by position: screen text, image as a data URL, frame identifier,
// foreground app. The second argument of makeRequest, left empty here, is the reasoning effort.
AgentChatRequest request(const AgentPhoneObservation& observation, const std::vector<std::string>& history = {},
                         const std::optional<std::string>& checkpoint = std::nullopt,
                         const AgentRunLimits& limits = serviceLimits) {
    return PhoneAgentCoordinator::makeRequest(limits, std::nullopt, "Open Notes", observation, history, checkpoint);
}

// The user message follows the system message, hence index 1; at() throws if it is absent instead
// of reading past the end.
std::string userText(const AgentPhoneObservation& observation, const std::vector<std::string>& history = {},
                     const std::optional<std::string>& checkpoint = std::nullopt) {
    return request(observation, history, checkpoint).messages.at(1).text;
}

// The whole system text is compared with a stored file, so an edit to the prompt or to the buttons
// it lists needs the file updated too.
TEST(AgentModelRequest, SystemTextMatchesTheGoldenFileWithTheServiceLimits) {
    // Binary mode keeps line endings as stored, which makes the comparison byte for byte.
    // AGENT_GOLDEN_DIR has to expand to a string literal, since it is joined to the file name at
    // compile time.
    std::ifstream file(AGENT_GOLDEN_DIR "/agent-system-text.txt", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream golden;
    golden << file.rdbuf();
    const AgentChatRequest built = request({"screen", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_EQ(built.messages.size(), 2u);
    EXPECT_EQ(built.messages[0].role, AgentChatRole::system);
    EXPECT_TRUE(built.messages[0].images.empty());
    EXPECT_EQ(built.messages[0].text, golden.str());

    const AgentChatRequest noButtons = request({"screen", std::nullopt, std::nullopt, std::nullopt}, {}, std::nullopt,
                                               withObservationAndTokens(8000, 4096, {}));
    const std::string& text = noButtons.messages[0].text;
    // Takes the text after the last line break, so just the closing line is compared. An empty
    // button set must read as none and not leave a gap.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "Use normalized coordinates from 0 to 1. Allowed buttons: none.");
}

// A model or reasoning effort that was not given stays absent in the request instead of being
// filled with a default, while an effort that was given is passed on.
TEST(AgentModelRequest, SettingsToolAndImage) {
    const AgentChatRequest built =
        request({"screen", std::string("data:image/jpeg;base64,AAAA"), std::nullopt, std::nullopt});
    EXPECT_EQ(built.toolChoice, AgentToolChoice::required());
    EXPECT_EQ(built.model, std::nullopt);
    EXPECT_EQ(built.temperature, 0);
    EXPECT_EQ(built.reasoningEffortOverride, std::nullopt);
    ASSERT_EQ(built.tools.size(), 1u);
    EXPECT_EQ(built.tools[0], PhoneAgentCoordinator::phoneTool(serviceLimits));
    EXPECT_EQ(built.messages[1].role, AgentChatRole::user);
    EXPECT_EQ(built.messages[1].images,
              (std::vector<AgentChatImage>{{"data:image/jpeg;base64,AAAA", AgentChatImage::Detail::low}}));
    EXPECT_TRUE(built.messages[1].text.ends_with(":\nscreen")) << "text and image both go";
    // An empty image string counts as no image, so no attachment with an empty address is sent.
    EXPECT_TRUE(request({"screen", std::string(), std::nullopt, std::nullopt}).messages[1].images.empty());

    const auto lmStudio = PhoneAgentCoordinator::makeRequest(serviceLimits, AIReasoningEffort::none, "g",
                                                             {"s", std::nullopt, std::nullopt, std::nullopt}, {}, std::nullopt);
    EXPECT_EQ(lmStudio.reasoningEffortOverride, AIReasoningEffort::none);

    // The token budget is held between 1 and 16384 on its way into the request: −3 becomes 1, 4096
    // passes unchanged and 50000 becomes 16384.
    const std::pair<std::int64_t, std::int64_t> clamps[] = {{0, 1}, {-3, 1}, {4096, 4096}, {16384, 16384}, {50000, 16384}};
    for (const auto& [budget, sent] : clamps) {
        const auto limits = withObservationAndTokens(8000, budget);
        EXPECT_EQ(request({"s", std::nullopt, std::nullopt, std::nullopt}, {}, std::nullopt, limits).maxTokens, sent)
            << budget;
    }
}

struct BlockCase {
    const char* what;
    std::vector<std::string> history;
    // Absent and empty differ here: absent drops the block, while empty keeps it with a blank line
    // where the text would be.
    std::optional<std::string> checkpoint;
    // Absent and empty are alike here: both leave out the parentheses.
    std::optional<std::string> frameID;
    std::string screen;
    std::string expected;
};

TEST(AgentModelRequest, UserTextBlocks) {
    // The blocks come in a fixed order, goal, checkpoint, history, screen, with one blank line
    // between them. An empty screen text is replaced by the pointer to the image, even though
    // these cases attach none.
    const BlockCase cases[] = {
        {"goal and screen only", {}, std::nullopt, std::nullopt, "Home Screen",
         "Goal:\nOpen Notes\n\nCurrent screen:\nHome Screen"},
        {"empty text asks for the image", {}, std::nullopt, std::nullopt, "",
         "Goal:\nOpen Notes\n\nCurrent screen:\n[see attached image]"},
        {"frame identifier", {}, std::nullopt, std::string("A1B2"), "s", "Goal:\nOpen Notes\n\nCurrent screen (A1B2):\ns"},
        {"empty frame identifier", {}, std::nullopt, std::string(""), "s", "Goal:\nOpen Notes\n\nCurrent screen:\ns"},
        {"frame identifier cut to 128", {}, std::nullopt, std::string(130, 'F'), "s",
         "Goal:\nOpen Notes\n\nCurrent screen (" + std::string(128, 'F') + "):\ns"},
        {"empty checkpoint still has its block", {}, std::string(""), std::nullopt, "s",
         "Goal:\nOpen Notes\n\nExpected checkpoint from the last executed micro-plan:\n\nCompare it with the current "
         "screen, then check goal success first.\n\nCurrent screen:\ns"},
        {"checkpoint and history in order", {"one", "two", "three"}, std::string("Notes open"), std::nullopt, "s",
         "Goal:\nOpen Notes\n\nExpected checkpoint from the last executed micro-plan:\nNotes open\nCompare it with the "
         "current screen, then check goal success first.\n\nRecent validated actions:\n- one\n- two\n- three\n\n"
         "Current screen:\ns"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        EXPECT_EQ(userText({testCase.screen, std::nullopt, testCase.frameID, std::nullopt}, testCase.history,
                           testCase.checkpoint),
                  testCase.expected);
    }
}

struct ForegroundCase {
    const char* what;
    // Filled by position: name, bundle, state. Name and state may be absent and then get a
    // default.
    AgentForegroundApp app;
    std::string line;
};

// Each line break or tab becomes a space of its own, so the bundle with \r\n gets two, and the app
// stays on one line of the prompt. Defaults replace absent values alone: an empty state stays
// empty and does not turn into Foreground Running.
TEST(AgentModelRequest, ForegroundAppLineIsCleaned) {
    const ForegroundCase cases[] = {
        {"defaults", {std::nullopt, "com.apple.mobilenotes", std::nullopt},
         "name=unknown; bundle=com.apple.mobilenotes; state=Foreground Running"},
        {"line breaks and tabs become spaces, ends trimmed", {std::string(" No\ntes\t"), "b\r\nid", std::string("\tRunning ")},
         "name=No tes; bundle=b  id; state=Running"},
        {"a value may end up empty", {std::string(" \n "), "id", std::string("")}, "name=; bundle=id; state="},
        {"cut to 256 characters", {std::string(300, 'n'), "id", std::nullopt},
         "name=" + std::string(256, 'n') + "; bundle=id; state=Foreground Running"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        EXPECT_EQ(userText({"s", std::nullopt, std::nullopt, testCase.app}),
                  "Goal:\nOpen Notes\n\nTrusted foreground app (host-produced): " + testCase.line +
                      "\n\nCurrent screen:\ns");
    }
}

// The limit counts what a reader sees as one character. Five accented letters are 10 scalars and
// 15 bytes, yet a limit of 5 keeps them whole; counting scalars would stop in the middle of the
// third letter.
TEST(AgentModelRequest, ObservationTextIsCutByCharacters) {
    const std::string accent = "e\u0301";  // two scalars, one character
    std::string exact;
    for (int i = 0; i < 5; ++i) exact += accent;
    const auto limits = withObservationAndTokens(5, 4096);
    const auto text = [&](const std::string& screen) {
        return PhoneAgentCoordinator::makeRequest(limits, std::nullopt, "g", {screen, std::nullopt, std::nullopt, std::nullopt},
                                                  {}, std::nullopt)
            .messages[1]
            .text;
    };
    EXPECT_TRUE(text(exact).ends_with(":\n" + exact));
    // The cut falls after the fifth letter's accent, so the last letter kept does not lose its
    // mark.
    EXPECT_TRUE(text(exact + "xyz").ends_with(":\n" + exact));
    // A limit of 0 leaves no text, which then gets the same placeholder as an empty screen.
    EXPECT_TRUE(PhoneAgentCoordinator::makeRequest(withObservationAndTokens(0, 4096), std::nullopt, "g",
                                                   {"text", std::nullopt, std::nullopt, std::nullopt}, {}, std::nullopt)
                    .messages[1]
                    .text.ends_with("[see attached image]"));
}

}  // namespace
}  // namespace tessaray
