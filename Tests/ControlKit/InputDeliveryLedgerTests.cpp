#include "ControlKit/InputDeliveryLedger.h"
#include "ControlKit/InputDeliveryError.h"

#include "Support/Executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

class InputDeliveryLedgerTest : public ::testing::Test {
protected:
    // The group's report, started now; read it once the executor has run.
    SpawnedTask<InputDeliveryReport> report(std::uint64_t group, Nanoseconds quiet = 8s) {
        return spawn(executor, ledger.reportOf(group, quiet));
    }
    // One input of `group` (0: none) whose `parts` frames have been written, none answered yet.
    std::uint64_t input(std::uint64_t group, int parts) {
        const InputDeliveryLedger::Joining joining(ledger, group);
        const std::uint64_t stamp = ledger.open();
        for (int part = 0; part < parts; ++part) ledger.addPart(stamp);
        ledger.close(stamp);
        return stamp;
    }

    VirtualClock clock;
    ManualExecutor executor{clock};
    InputDeliveryLedger ledger{clock};
};

// A gesture's touches as the engine answers them, on the ledger's clock: a touch is late when it
// took the bound longer to reach the phone (itself, or in the later touch it was merged into)
// than the gesture's quickest touch.
TEST_F(InputDeliveryLedgerTest, TouchesAreLateOnlyWhenThePhoneGotThemLongAfterTheyWereWritten) {
    enum class Step { write, delivered, merged };
    struct Event {
        int atMs;
        Step step;
        int touch;
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::size_t late;
    };
    using enum Step;
    const Case cases[] = {
        // Every operation takes 45 ms: the engine merges the moves that wait behind one, and each
        // reaches the phone, itself or in the later move, within two operations.
        {"an engine slow at every touch",
         {{0, write, 0},       {16, write, 1},   {32, write, 2},     {32, merged, 1},    {45, delivered, 0},
          {48, write, 3},      {64, write, 4},   {64, merged, 3},    {80, write, 5},     {80, merged, 4},
          {90, delivered, 2},  {96, write, 6},   {112, write, 7},    {135, delivered, 5}, {180, delivered, 6},
          {225, delivered, 7}},
         0},
        // The phone takes 360 ms over a move: the move merged into it is late with it, though the
        // touch written before both was answered at once.
        {"a phone that stalls on a move",
         {{0, write, 0}, {16, write, 1}, {32, write, 2}, {32, merged, 1}, {40, delivered, 0}, {400, delivered, 2},
          {410, write, 3}, {420, delivered, 3}},
         2},
        // A stopped engine reads what was written meanwhile once it goes on: merged at once, all
        // of it reaches the phone a second late.
        {"an engine stopped for a second",
         {{0, write, 0}, {5, delivered, 0}, {16, write, 1}, {32, write, 2}, {48, write, 3}, {1010, merged, 1},
          {1020, delivered, 2}, {1030, delivered, 3}},
         3},
        // A tap whose answers were all held up behind another caller's input reached the phone
        // whole, later.
        {"a tap held up as a whole",
         {{0, write, 0}, {45, write, 1}, {145, write, 2}, {700, delivered, 0}, {700, delivered, 1},
          {700, delivered, 2}},
         0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::uint64_t group = ledger.beginGroup();
        const std::uint64_t start = clock.now();
        std::map<int, std::uint64_t> touches;
        std::size_t parts = 0;
        for (const Event& event : test.events) {
            clock.set(start + static_cast<std::uint64_t>(event.atMs) * 1'000'000);
            if (event.step == write) {
                const InputDeliveryLedger::Joining joining(ledger, group);
                const std::uint64_t stamp = ledger.open();
                ledger.addTouch(stamp);
                ledger.close(stamp);
                touches[event.touch] = stamp;
                ++parts;
            } else if (event.step == merged) {
                ledger.settleLate(touches.at(event.touch));
            } else {
                ledger.settlePart(touches.at(event.touch), true, "");
            }
        }
        const auto reported = report(group);
        executor.runUntilIdle();
        ASSERT_TRUE(reported.isDone());
        const InputDeliveryReport result = reported.get();
        EXPECT_TRUE(result.delivered);
        EXPECT_EQ(result.parts, parts);
        EXPECT_EQ(result.arrived, parts);
        EXPECT_EQ(result.late, test.late);
        ledger.endGroup(group);
    }
}

TEST_F(InputDeliveryLedgerTest, AReportWaitsForEveryAnswerOfItsGroupAndNamesItsFirstFailure) {
    const std::uint64_t group = ledger.beginGroup();
    const std::uint64_t tap = input(group, 3);
    const std::uint64_t key = input(group, 1);
    const auto reported = report(group);
    executor.runUntilIdle();
    ledger.settlePart(tap, true, "");
    ledger.settlePart(key, false, "the phone did not answer in time");
    ledger.settlePart(tap, false, "the phone could not be reached");
    executor.runUntilIdle();
    EXPECT_FALSE(reported.isDone()) << "one frame of the tap is still unanswered";
    EXPECT_EQ(ledger.failureOf(group), "the phone could not be reached") << "known before the report";
    ledger.settlePart(tap, true, "");
    executor.runUntilIdle();
    ASSERT_TRUE(reported.isDone());
    const InputDeliveryReport result = reported.get();
    EXPECT_FALSE(result.delivered);
    // In call order: the tap came first.
    EXPECT_EQ(result.reason, "the phone could not be reached");
    EXPECT_EQ(result.parts, 4u);
    ledger.endGroup(group);
}

// Many callers at once: each is answered for its own input as soon as that is settled, whatever
// the others' input before and after it does.
TEST_F(InputDeliveryLedgerTest, EachGroupIsAnsweredForItsOwnInputAlone) {
    const std::uint64_t first = ledger.beginGroup();
    const std::uint64_t second = ledger.beginGroup();
    const std::uint64_t before = input(0, 1);  // no caller waits for it
    const std::uint64_t own = input(first, 2);
    const std::uint64_t other = input(second, 1);
    const auto firstReport = report(first);
    const auto secondReport = report(second);
    executor.runUntilIdle();
    ledger.settlePart(other, false, "the engine dropped it to its queue limits");
    ledger.settlePart(own, true, "");
    executor.runUntilIdle();
    EXPECT_FALSE(firstReport.isDone());
    ASSERT_TRUE(secondReport.isDone()) << "the first group's unanswered frame holds only that group";
    EXPECT_FALSE(secondReport.get().delivered);
    ledger.settlePart(own, true, "");
    executor.runUntilIdle();
    ASSERT_TRUE(firstReport.isDone()) << "the input opened before the group is none of its business";
    EXPECT_TRUE(firstReport.get().delivered) << "another group's failure is not this one's";
    ledger.settlePart(before, false, "the phone could not be reached");
    ledger.endGroup(first);
    ledger.endGroup(second);
}

TEST_F(InputDeliveryLedgerTest, AGroupWaitsWhileTheEngineAnswersOthersAndIsUnconfirmedOnceItIsQuiet) {
    const std::uint64_t group = ledger.beginGroup();
    input(group, 1);  // waits behind a long queue, then is never answered
    const auto reported = report(group, 8s);
    executor.runUntilIdle();
    // Twenty seconds of other callers' answers: the queue moves.
    for (int second = 0; second < 20; ++second) {
        ledger.settlePart(input(0, 1), true, "");
        executor.advance(1s);
    }
    EXPECT_FALSE(reported.isDone());
    // Then the engine answers nothing.
    executor.advance(6s);
    EXPECT_FALSE(reported.isDone()) << "not before three quarters of the quiet time";
    executor.advance(2s);
    ASSERT_TRUE(reported.isDone());
    EXPECT_EQ(reported.get().reason, InputDeliveryTexts::unconfirmed);
    ledger.endGroup(group);
}

TEST_F(InputDeliveryLedgerTest, CutPartsAreCountedNotFailedAndAStaleInputFailsAtOnce) {
    const std::uint64_t swipe = ledger.beginGroup();
    const std::uint64_t down = input(swipe, 1);
    const std::uint64_t moves = input(swipe, 1);
    ledger.settlePart(down, true, "");
    // One move the engine cut, one the writer never sent.
    ledger.cutPart(moves);
    ledger.settleCut(moves);
    const auto swiped = report(swipe);
    executor.runUntilIdle();
    ASSERT_TRUE(swiped.isDone());
    const InputDeliveryReport result = swiped.get();
    EXPECT_TRUE(result.delivered);
    EXPECT_EQ(result.parts, 3u);
    EXPECT_EQ(result.late, 0u);
    EXPECT_EQ(result.cut, 2u);
    // What reached the phone: the touch-down, not the cut moves.
    EXPECT_EQ(result.arrived, 1u);
    EXPECT_FALSE(result.taken);
    ledger.endGroup(swipe);

    const std::uint64_t later = ledger.beginGroup();
    std::uint64_t stale = 0;
    {
        const InputDeliveryLedger::Joining joining(ledger, later);
        stale = ledger.open();
    }
    ledger.fail(stale, InputDeliveryTexts::stale);
    ledger.close(stale);
    const auto staleReport = report(later);
    executor.runUntilIdle();
    ASSERT_TRUE(staleReport.isDone());
    EXPECT_EQ(staleReport.get().reason, InputDeliveryTexts::stale);
    ledger.endGroup(later);
}

// A gesture whose finger another caller took: known at once, so that it sends no more, and
// reported with what arrived; a failure of its own comes first.
TEST_F(InputDeliveryLedgerTest, AGroupWhoseFingerWasTakenSaysSoAtOnceAfterItsOwnFailure) {
    const std::uint64_t swipe = ledger.beginGroup();
    const std::uint64_t down = input(swipe, 1);
    ledger.noteTaken(swipe);
    EXPECT_EQ(ledger.failureOf(swipe), InputDeliveryTexts::takenByAnotherTouch);
    ledger.settlePart(down, true, "");
    const auto taken = report(swipe);
    executor.runUntilIdle();
    ASSERT_TRUE(taken.isDone());
    EXPECT_TRUE(taken.get().delivered);
    EXPECT_TRUE(taken.get().taken);
    EXPECT_EQ(taken.get().arrived, 1u);
    const std::uint64_t lost = input(swipe, 1);
    ledger.settlePart(lost, false, InputDeliveryTexts::connectionEnded);
    EXPECT_EQ(ledger.failureOf(swipe), InputDeliveryTexts::connectionEnded);
    ledger.endGroup(swipe);
}

// A fixed gesture opens its points later, on another thread: the caller's group holds them.
TEST_F(InputDeliveryLedgerTest, AHeldGroupWaitsForInputOpenedLaterOnAnotherThread) {
    const std::uint64_t group = ledger.beginGroup();
    std::uint64_t joined = 0;
    {
        const InputDeliveryLedger::Joining joining(ledger, group);
        joined = ledger.joinedGroup();
    }
    EXPECT_EQ(joined, group);
    EXPECT_EQ(ledger.joinedGroup(), 0u) << "the join ends with its scope";
    ledger.hold(group);
    const auto reported = report(group);
    executor.runUntilIdle();
    std::uint64_t point = 0;
    std::thread path([&] { point = input(group, 1); });
    path.join();
    ledger.unhold(group);
    executor.runUntilIdle();
    EXPECT_FALSE(reported.isDone());
    ledger.settlePart(point, false, "the phone could not be reached");
    executor.runUntilIdle();
    ASSERT_TRUE(reported.isDone());
    EXPECT_FALSE(reported.get().delivered);
    ledger.endGroup(group);
}

}  // namespace
}  // namespace tessaray

namespace tessaray {
namespace {

// The reasons and replies as callers show them, byte for byte.
TEST(InputDeliveryTextsTest, ReasonsAndDescriptions) {
    InputDeliveryReport report;
    report.parts = 18;
    report.late = 5;
    report.cut = 2;
    report.arrived = 7;
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {InputDeliveryTexts::bunched(report), "the gesture was cut short: 11 of 18 touches arrived at their time"},
        {InputDeliveryTexts::takenAfter(report), "another touch took the finger after 7 touches"},
        {InputDeliveryTexts::takenByAnotherTouch, "another touch took the finger"},
        {InputDeliveryTexts::heldAsLongPress, "the phone held the tap as a long press"},
        {InputDeliveryError(InputDeliveryTexts::timedOut).description(),
         "input did not reach the phone: the phone did not answer in time"},
        {InputDeliveryError::arrivedCutShort(InputDeliveryTexts::heldAsLongPress).description(),
         "input arrived cut short: the phone held the tap as a long press"},
    };
    for (const auto& test : cases) EXPECT_EQ(test.text, test.expected);
}

}  // namespace
}  // namespace tessaray
