// The window's input while the engine does not answer: a press is dropped whole, with a word to
// the user, and a press that went out keeps its moves and its release.
#include "TessarayApp/App/WindowInputGate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// Runs short scripts of touches and keys through a WindowInputGate and compares what reaches the
// PhoneInput behind it with an expected list. The recorder turns each forwarded call into a line
// of text, in order of arrival. Each step first sets whether the engine answers, then makes one
// call on the gate, while a counter takes the gate's notices of dropped presses.
class RecordedInput final : public PhoneInput {
public:
    void touch(const std::string& type, int x, int y) override {
        calls.push_back(type + " " + std::to_string(x) + "," + std::to_string(y));
    }
    // Recorded under its own word, so a case can tell it from a "release" touch; the last two
    // arguments are not checked.
    void releaseTouch(int x, int y, std::uint32_t, std::uint64_t) override {
        calls.push_back("held release " + std::to_string(x) + "," + std::to_string(y));
    }
    void key(bool down, std::uint16_t usage, const std::string&, std::uint8_t) override {
        calls.push_back(std::string(down ? "down " : "up ") + std::to_string(usage));
    }
    void keyboardReset() override { calls.push_back("reset"); }
    std::vector<std::string> calls;
};

TEST(WindowInputGateTest, PressesMadeWhileTheEngineDoesNotAnswerAreDroppedWhole) {
    struct Step {
        bool answers;
        // A plain function pointer, so the lambdas below must capture nothing.
        void (*call)(PhoneInput&);
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> sent;
        // Counts presses, not calls: the first case makes three calls, sends none and expects 1.
        int dropped;
    };
    const auto contact = [](PhoneInput& input) { input.touch("contact", 1, 2); };
    const auto move = [](PhoneInput& input) { input.touch("contact", 3, 4); };
    const auto heldRelease = [](PhoneInput& input) { input.releaseTouch(3, 4, 100, 0); };
    const auto release = [](PhoneInput& input) { input.touch("release", 3, 4); };
    const auto keyDown = [](PhoneInput& input) { input.key(true, 4, "a", 0); };
    const auto keyUp = [](PhoneInput& input) { input.key(false, 4, "a", 0); };
    const Case cases[] = {
        {"a click while it is stopped", {{false, contact}, {false, move}, {true, heldRelease}}, {}, 1},
        {"a drag whose engine stops under it",
         {{true, contact}, {false, move}, {false, release}},
         {"contact 1,2", "contact 3,4", "release 3,4"},
         0},
        {"the click after a dropped one", {{false, contact}, {false, release}, {true, contact}, {true, heldRelease}},
         {"contact 1,2", "held release 3,4"},
         1},
        {"a key pressed while it is stopped, released once it answers", {{false, keyDown}, {true, keyUp}, {true, keyDown}},
         {"down 4"},
         1},
        {"a key whose engine stops while it is held", {{true, keyDown}, {false, keyUp}}, {"down 4", "up 4"}, 0},
    };
    for (const Case& test : cases) {
        // A new recorder and gate for each case, so that no press carries over into the next.
        auto inner = std::make_shared<RecordedInput>();
        bool answers = true;
        int dropped = 0;
        // Both lambdas capture by reference, which lets each step change the answer under the same
        // gate.
        WindowInputGate gate(inner, [&] { return answers; }, [&] { ++dropped; });
        for (const Step& step : test.steps) {
            answers = step.answers;
            step.call(gate);
        }
        EXPECT_EQ(inner->calls, test.sent) << test.name;
        EXPECT_EQ(dropped, test.dropped) << test.name;
    }
}

}  // namespace
}  // namespace tessaray
