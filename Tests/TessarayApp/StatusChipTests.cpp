/*
 * Checks what a status chip says, and whether it shows at all, when periodic lines, timed messages
 * and a lasting condition compete for it. Every test drives one chip through the fixture and reads
 * back its text and visibility. Time moves when a test advances the manual executor, so the edge
 * of a time-out can be hit exactly. Calling setRevealed separates two modes: before it the chip
 * stays up, after it a message or a condition is needed to show it.
 */
#include "TessarayApp/Chrome/StatusChip.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// A chip in a shown parent, its time-outs on a manual executor.
class StatusChipMessageTest : public ::testing::Test {
protected:
    StatusChipMessageTest() : timers_(clock_), chip_(new StatusChip(&parent_, &timers_)) {
        chip_->setText(QStringLiteral("waiting for device…"));
        // A child widget counts as visible when its ancestors are shown too, so without this
        // shown() would be false throughout.
        parent_.show();
    }

    std::string text() const { return chip_->text().toStdString(); }
    bool shown() const { return chip_->isVisible(); }

    // The chip is a Qt child of parent_, which deletes it. Members are destroyed in reverse order,
    // so parent_ and its chip go first, while timers_ and clock_ still exist for a time-out that
    // has to be cancelled.
    VirtualClock clock_;
    ManualExecutor timers_;
    QWidget parent_;
    StatusChip* chip_;
};

TEST_F(StatusChipMessageTest, BeforeTheRevealLinesAndMessagesAreJustText) {
    chip_->showMessage(QStringLiteral("recovering capture…"));
    EXPECT_EQ(text(), "recovering capture…");
    chip_->setLine(QStringLiteral("0 fps · rako3 · p95 0ms · upload"));
    EXPECT_EQ(text(), "0 fps · rako3 · p95 0ms · upload");
    EXPECT_TRUE(shown());
    // Before the reveal a message queues no time-out, so nothing is left that could hide the chip
    // later.
    EXPECT_FALSE(timers_.hasPendingWork());
}

TEST_F(StatusChipMessageTest, TheRevealHidesTheChipAndLinesNeverBringItBack) {
    chip_->setRevealed();
    EXPECT_FALSE(shown());
    for (int tick = 0; tick < 8; ++tick) {
        chip_->setLine(QStringLiteral("60 fps · coremediaio · p95 12ms · in 60"));
        timers_.advance(250ms);
    }
    EXPECT_FALSE(shown());
    EXPECT_EQ(text(), "60 fps · coremediaio · p95 12ms · in 60");
}

TEST_F(StatusChipMessageTest, AMessageAfterTheRevealShowsForFourSeconds) {
    chip_->setRevealed();
    chip_->showMessage(QStringLiteral("Screenshot saved"));
    EXPECT_TRUE(shown());
    EXPECT_EQ(text(), "Screenshot saved");

    // The periodic line neither replaces the message nor ends it; the reveal is not repeated.
    chip_->setLine(QStringLiteral("60 fps · coremediaio · p95 12ms · in 60"));
    chip_->setRevealed();
    timers_.advance(StatusChip::messageDuration - 1ns);
    EXPECT_TRUE(shown());
    EXPECT_EQ(text(), "Screenshot saved");

    timers_.advance(1ns);
    EXPECT_FALSE(shown());
    EXPECT_EQ(text(), "60 fps · coremediaio · p95 12ms · in 60") << "the newest line takes over, hidden";
    chip_->setLine(QStringLiteral("59 fps · coremediaio · p95 13ms · in 60"));
    EXPECT_FALSE(shown());
    EXPECT_EQ(text(), "59 fps · coremediaio · p95 13ms · in 60");
}

TEST_F(StatusChipMessageTest, ANewerMessageStartsTheFourSecondsAgain) {
    chip_->setRevealed();
    chip_->showMessage(QStringLiteral("Recording started"));
    timers_.advance(3s);
    chip_->showMessage(QStringLiteral("Paste refused"));
    // The first message would have ended at 4 s and it is now 6 s; the second came at 3 s and
    // lasts until 7 s.
    timers_.advance(3s);
    EXPECT_TRUE(shown()) << "the first message's time-out does not end the second";
    EXPECT_EQ(text(), "Paste refused");
    timers_.advance(1s);
    EXPECT_FALSE(shown());
    EXPECT_EQ(text(), "Paste refused") << "no line came meanwhile";

    // A message once the last one has gone shows the chip again.
    chip_->showMessage(QStringLiteral("Recording saved"));
    EXPECT_TRUE(shown());
    // This is the new message's time-out: the replaced one and the expired one left nothing
    // queued.
    EXPECT_EQ(timers_.pendingCount(), 1u);
}

TEST_F(StatusChipMessageTest, AChipThatGoesTakesItsTimeOutWithIt) {
    chip_->setRevealed();
    chip_->showMessage(QStringLiteral("Screenshot saved"));
    ASSERT_TRUE(timers_.hasPendingWork());
    delete chip_;
    EXPECT_FALSE(timers_.hasPendingWork());
    // Goes past the four seconds, so a time-out left behind would run here against the deleted
    // chip.
    timers_.advance(5s);
}

// A condition stays up after the reveal, lets a message have its time, holds the periodic line
// back, and once cleared leaves the chip as it found it: hidden after the reveal, shown before.
TEST_F(StatusChipMessageTest, AConditionStaysUpUntilClearedAndMessagesComeBackToIt) {
    chip_->setRevealed();
    chip_->showCondition(QStringLiteral("stalled · recovering"));
    EXPECT_TRUE(shown());
    // The line is kept though not shown: it is the text that appears once the condition is
    // cleared.
    chip_->setLine(QStringLiteral("0 fps · rako3 · p95 0ms · upload"));
    EXPECT_EQ(text(), "stalled · recovering");
    chip_->showMessage(QStringLiteral("Screenshot saved"));
    EXPECT_EQ(text(), "Screenshot saved");
    timers_.advance(StatusChip::messageDuration);
    EXPECT_TRUE(shown());
    EXPECT_EQ(text(), "stalled · recovering");
    chip_->clearCondition();
    EXPECT_FALSE(shown());
    EXPECT_EQ(text(), "0 fps · rako3 · p95 0ms · upload");
}

TEST_F(StatusChipMessageTest, AConditionClearedBeforeTheRevealLeavesTheChipShown) {
    chip_->showCondition(QStringLiteral("stalled · recovering"));
    chip_->clearCondition();
    EXPECT_TRUE(shown());
}

}  // namespace
}  // namespace tessaray
