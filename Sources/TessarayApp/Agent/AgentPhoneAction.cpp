/*
 * Writes an action as short text: logDescription visits the variant and LogText picks the wording
 * for the payload it holds.
 */
#include "TessarayApp/Agent/AgentPhoneAction.h"

#include "Platform/Text/GraphemeClusters.h"
#include "TessarayApp/Agent/AgentNumberText.h"

namespace tessaray {

namespace {

using AgentNumberText::fixed;
using AgentNumberText::integer;
using AgentNumberText::signedFixed;

// Needs an overload for each alternative of the variant; std::visit does not compile when one is
// missing.
struct LogText {
    std::string operator()(const AgentPhoneAction::Tap& tap) const {
        return "tap x=" + fixed(tap.x, 3) + " y=" + fixed(tap.y, 3);
    }
    std::string operator()(const AgentPhoneAction::Swipe& swipe) const {
        // From 0.5,0.8 to 0.5,0.2 in 280 ms this gives swipe 0.500,0.800 → 0.500,0.200 ·
        // Δ=(+0.000,-0.600) · 280ms. The signs show the direction, and a negative second delta
        // means upwards because y grows downwards.
        return "swipe " + fixed(swipe.x, 3) + "," + fixed(swipe.y, 3) + " \u2192 " + fixed(swipe.x1, 3) + "," +
               fixed(swipe.y1, 3) + " \u00B7 \u0394=(" + signedFixed(swipe.x1 - swipe.x, 3) + "," +
               signedFixed(swipe.y1 - swipe.y, 3) + ") \u00B7 " + integer(swipe.durationMilliseconds) + "ms";
    }
    std::string operator()(const AgentPhoneAction::Type& type) const {
        // Counts grapheme clusters, not bytes, so an accented letter counts once.
        return "type(" + integer(static_cast<std::int64_t>(GraphemeClusters::count(type.text))) + " characters)";
    }
    std::string operator()(const AgentPhoneAction::OpenApp& open) const { return "openApp(" + open.name + ")"; }
    std::string operator()(const AgentPhoneAction::Button& button) const { return "button(" + button.name + ")"; }
    std::string operator()(const AgentPhoneAction::Wait& wait) const {
        return "wait(" + integer(wait.milliseconds) + "ms)";
    }
};

}  // namespace

std::string AgentPhoneAction::logDescription() const { return std::visit(LogText{}, value); }

}  // namespace tessaray
