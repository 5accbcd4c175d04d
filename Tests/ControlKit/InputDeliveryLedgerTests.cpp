#include "ControlKit/InputDeliveryLedger.h"

#include "Support/Executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

class InputDeliveryLedgerTest : public ::testing::Test {
protected:
    // The report since `mark`, started now; read it once the executor has run.
    SpawnedTask<InputDeliveryReport> report(std::uint64_t mark, Nanoseconds bound = 8s) {
        return spawn(executor, ledger.reportSince(mark, bound));
    }
    // One input whose `parts` frames have been written, none answered yet.
    std::uint64_t input(int parts) {
        const std::uint64_t stamp = ledger.open();
        for (int part = 0; part < parts; ++part) ledger.addPart(stamp);
        ledger.close(stamp);
        return stamp;
    }

    VirtualClock clock;
    ManualExecutor executor{clock};
    InputDeliveryLedger ledger;
};

TEST_F(InputDeliveryLedgerTest, AReportWaitsForEveryAnswerAndNamesTheFirstFailure) {
    const std::uint64_t mark = ledger.mark();
    const std::uint64_t tap = input(3);
    const std::uint64_t key = input(1);
    const auto reported = report(mark);
    executor.runUntilIdle();
    ledger.settlePart(tap, true, "", 1);
    ledger.settlePart(key, false, "the phone did not answer in time", 1);
    ledger.settlePart(tap, false, "the phone could not be reached", 1);
    executor.runUntilIdle();
    EXPECT_FALSE(reported.isDone()) << "one frame of the tap is still unanswered";
    ledger.settlePart(tap, true, "", 1);
    executor.runUntilIdle();
    ASSERT_TRUE(reported.isDone());
    const InputDeliveryReport result = reported.get();
    EXPECT_FALSE(result.delivered);
    // In call order: the tap came first.
    EXPECT_EQ(result.reason, "the phone could not be reached");
    ledger.release(mark);
}

TEST_F(InputDeliveryLedgerTest, InputThatReachedTwoPhoneConnectionsIsNotDelivered) {
    struct Case {
        const char* name;
        std::uint32_t secondLink;
        bool delivered;
    };
    for (const Case& test : {Case{"one connection", 4, true}, Case{"a new connection mid-way", 5, false}}) {
        const std::uint64_t mark = ledger.mark();
        const std::uint64_t first = input(1);
        const std::uint64_t second = input(1);
        ledger.settlePart(first, true, "", 4);
        EXPECT_EQ(ledger.failureSince(mark), std::nullopt) << test.name;
        ledger.settlePart(second, true, "", test.secondLink);
        const auto reported = report(mark);
        executor.runUntilIdle();
        ASSERT_TRUE(reported.isDone()) << test.name;
        EXPECT_EQ(reported.get().delivered, test.delivered) << test.name;
        // What is already known is there without waiting, too.
        EXPECT_EQ(ledger.failureSince(mark).has_value(), !test.delivered) << test.name;
        ledger.release(mark);
    }
}

TEST_F(InputDeliveryLedgerTest, AnInputNeverAnsweredIsUnconfirmedAfterTheBoundAndAStaleOneFailsAtOnce) {
    const std::uint64_t mark = ledger.mark();
    input(1);  // never answered
    const auto reported = report(mark, 8s);
    executor.runUntilIdle();
    executor.advance(7s);
    EXPECT_FALSE(reported.isDone());
    executor.advance(1s);
    ASSERT_TRUE(reported.isDone());
    EXPECT_EQ(reported.get().reason, InputDeliveryTexts::unconfirmed);
    ledger.release(mark);

    const std::uint64_t later = ledger.mark();
    const std::uint64_t stale = ledger.open();
    ledger.fail(stale, InputDeliveryTexts::stale);
    ledger.close(stale);
    const auto staleReport = report(later);
    executor.runUntilIdle();
    ASSERT_TRUE(staleReport.isDone());
    EXPECT_EQ(staleReport.get().reason, InputDeliveryTexts::stale);
    ledger.release(later);
}

}  // namespace
}  // namespace tessaray
