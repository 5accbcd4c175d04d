/*
 * Checks what a connection state shows to the user (title, link badge and step list) and when two
 * states count as equal. States come from named factories, some taking a payload such as a link
 * name or an attempt number, and the expected texts are pieced together from the byte constants at
 * the top. One table leads from a state to its StepList value and a second from that value to its
 * lines, so a state's step texts are covered only by the two together.
 */
#include "TessarayApp/App/ConnectionState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

// The look-alike code points, spelled as bytes so that a wrong character in the sources shows.
const std::string ellipsis = "\xE2\x80\xA6";        // U+2026
const std::string middleDot = "\xC2\xB7";           // U+00B7
const std::string nonBreakingHyphen = "\xE2\x80\x91";  // U+2011
const std::string emDash = "\xE2\x80\x94";          // U+2014
const std::string apostrophe = "\xE2\x80\x99";      // U+2019
const std::string toDo = "\xE2\x97\x8B";            // U+25CB white circle
const std::string underWay = "\xE2\x97\x8F";        // U+25CF black circle
const std::string done = "\xE2\x9C\x93";            // U+2713 check mark
const std::string failedMark = "\xE2\x9C\x97";      // U+2717 ballot x

// The pieces are joined with + because a hex escape swallows every hex digit after it: written as
// one literal, the F of "Fi" would become part of \x91. These strings are also built at start-up
// in the order they stand, so the byte constants must stay above them.
const std::string wifiTunnel = "Wi" + nonBreakingHyphen + "Fi tunnel";
const std::string wifiHID = "Wi" + nonBreakingHyphen + "Fi " + middleDot + " HID";
const std::string usbHID = "USB " + middleDot + " HID";
const std::string screenCodec = "screen " + middleDot + " iPhone";
const std::string wakeMessage = "Computer woke " + emDash + " restoring" + ellipsis;

using StepList = ConnectionState::StepList;

TEST(ConnectionStateTest, TitlesBadgesAndStepsOfEveryCase) {
    struct Case {
        ConnectionState state;
        std::string title;
        std::string symbol;
        std::string badgeText;
        StepList steps;
    };
    // For the tunnel and HID cases the symbol follows the link text: "USB tunnel" and "linking…"
    // contain no "wi" and get the cable, while the Wi‑Fi texts match on the two letters before
    // their special hyphen. Connected keeps its symbol whatever the payload. A recovering title is
    // the message plus the attempt, so attempt 12 gives "(12/3)"; the smallest 64-bit value is
    // written as a subtraction because its digits without the sign do not fit a long long.
    const std::vector<Case> cases{
        {ConnectionState::idle(), "Waiting for device" + ellipsis, "cable.connector", "USB " + middleDot + " waiting",
         StepList::waiting},
        {ConnectionState::pickingDevice(), "Select an iPhone", "cable.connector",
         "USB " + middleDot + " pick a phone", StepList::waiting},
        {ConnectionState::openingTunnel("linking" + ellipsis), "Opening tunnel" + ellipsis, "cable.connector",
         "linking" + ellipsis, StepList::opening},
        {ConnectionState::openingTunnel("USB tunnel"), "Opening tunnel" + ellipsis, "cable.connector", "USB tunnel",
         StepList::opening},
        {ConnectionState::openingTunnel(wifiTunnel), "Opening tunnel" + ellipsis, "wifi", wifiTunnel,
         StepList::opening},
        {ConnectionState::attachingHID(wifiHID), "Attaching controls" + ellipsis, "wifi", wifiHID,
         StepList::attaching},
        {ConnectionState::attachingHID(usbHID), "Attaching controls" + ellipsis, "cable.connector", usbHID,
         StepList::attaching},
        // The link is lower-cased before it is searched for "wi".
        {ConnectionState::attachingHID("WIRELESS"), "Attaching controls" + ellipsis, "wifi", "WIRELESS",
         StepList::attaching},
        {ConnectionState::startingCapture(), "Waiting for screen" + ellipsis, "sparkles.tv", "capture" + ellipsis,
         StepList::capturing},
        {ConnectionState::connected(screenCodec), "Connected", "sparkles.tv", screenCodec, StepList::connected},
        {ConnectionState::connected("rako3"), "Connected", "sparkles.tv", "rako3", StepList::connected},
        {ConnectionState::recovering(wakeMessage, 1), wakeMessage + " (1/3)", "arrow.clockwise",
         "recovering" + ellipsis, StepList::recovering},
        // The "/3" is fixed, whatever the attempt.
        {ConnectionState::recovering("Reopening connection" + ellipsis, 12),
         "Reopening connection" + ellipsis + " (12/3)", "arrow.clockwise", "recovering" + ellipsis,
         StepList::recovering},
        {ConnectionState::recovering("x", -9223372036854775807LL - 1), "x (-9223372036854775808/3)",
         "arrow.clockwise", "recovering" + ellipsis, StepList::recovering},
        {ConnectionState::failed("Couldn" + apostrophe + "t connect", "The phone didn" + apostrophe + "t answer."),
         "Couldn" + apostrophe + "t connect", "exclamationmark.triangle", "failed", StepList::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.state.title(), c.title);
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(c.state.linkBadge(), (ConnectionState::LinkBadge{c.symbol, c.badgeText}));
        EXPECT_EQ(c.state.stepList(), c.steps);
        // Compares addresses, not contents: stepLines() must hand out the very list that lines()
        // returns for that value, so both have to return references to one lasting object rather
        // than a fresh copy.
        EXPECT_EQ(&c.state.stepLines(), &ConnectionState::lines(c.steps));
    }
}

TEST(ConnectionStateTest, StepListsByteForByte) {
    struct Case {
        StepList list;
        std::vector<std::string> lines;
    };
    // Opening, attaching, capturing and connected share the same three texts and differ only in
    // their marks: the black circle moves down one line per stage, leaving check marks above it,
    // until all three are checked. Two spaces follow each mark.
    const std::vector<Case> cases{
        {StepList::waiting,
         {toDo + "  Connect iPhone by USB", toDo + "  Unlock & Trust this computer", toDo + "  Enable Developer Mode"}},
        {StepList::opening,
         {underWay + "  Open TessarayEngine tunnel", toDo + "  Attach HID control", toDo + "  Start screen capture"}},
        {StepList::attaching,
         {done + "  Open TessarayEngine tunnel", underWay + "  Attach HID control", toDo + "  Start screen capture"}},
        {StepList::capturing,
         {done + "  Open TessarayEngine tunnel", done + "  Attach HID control", underWay + "  Start screen capture"}},
        {StepList::connected,
         {done + "  Open TessarayEngine tunnel", done + "  Attach HID control", done + "  Start screen capture"}},
        {StepList::recovering,
         {underWay + "  Recovering connection", toDo + "  Reopen tunnel if needed", toDo + "  Resume screen capture"}},
        {StepList::failed,
         {failedMark + "  Connection failed", toDo + "  Check cable / unlock / Trust",
          toDo + "  Enable Developer Mode"}},
    };
    for (const auto& c : cases) {
        const auto& lines = ConnectionState::lines(c.list);
        // Has to be an ASSERT: the loop below indexes the expected lines by the actual size, so a
        // longer list would read past their end. A mismatch ends the whole test, leaving later
        // lists unchecked.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(std::string(lines[i]), c.lines[i]) << "list " << static_cast<int>(c.list) << " line " << i;
    }
}

TEST(ConnectionStateTest, EqualExactlyForTheSameCaseAndPayload) {
    EXPECT_EQ(ConnectionState(), ConnectionState::idle());
    // The second payload is put together at run time, so the two are equal only if their
    // characters are compared.
    EXPECT_EQ(ConnectionState::connected("rako3"), ConnectionState::connected(std::string("rako") + "3"));
    EXPECT_EQ(ConnectionState::recovering(wakeMessage, 1), ConnectionState::recovering(wakeMessage, 1));
    EXPECT_EQ(ConnectionState::failed("a", "b"), ConnectionState::failed("a", "b"));

    EXPECT_NE(ConnectionState::recovering(wakeMessage, 1), ConnectionState::recovering(wakeMessage, 2));
    EXPECT_NE(ConnectionState::recovering("a", 1), ConnectionState::recovering("b", 1));
    // The second text of a failure appears in neither the title nor the badge expected above, so
    // this is the line that shows it counts towards equality.
    EXPECT_NE(ConnectionState::failed("a", "b"), ConnectionState::failed("a", "c"));
    // Same payload, different case: comparing the texts alone would call these two equal.
    EXPECT_NE(ConnectionState::openingTunnel("USB tunnel"), ConnectionState::attachingHID("USB tunnel"));
    EXPECT_NE(ConnectionState::openingTunnel("USB tunnel"), ConnectionState::openingTunnel(wifiTunnel));
    // Both show the cable symbol and the waiting steps, yet they remain distinct states.
    EXPECT_NE(ConnectionState::idle(), ConnectionState::pickingDevice());
    EXPECT_NE(ConnectionState::pickingDevice(), ConnectionState::startingCapture());
}

}  // namespace
}  // namespace tessaray
