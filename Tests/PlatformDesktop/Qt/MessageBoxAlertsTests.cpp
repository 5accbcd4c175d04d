/*
 * Drives real message boxes with clicks and keys and checks the answer, which is the pressed
 * button's index in the alert's own list. run() blocks until its box ends, so whatever presses a
 * button has to be queued before the call. Sheets return at once and answer through a callback,
 * with no value when they were ended instead of pressed.
 */
#include "Platform/Desktop/Qt/MessageBoxAlerts.h"

#include "Platform/Desktop/Qt/Mnemonics.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace tessaray {
namespace {

// Runs `alert` and, once its box is up, hands the box to `act`.
std::size_t runWith(const Alert& alert, std::function<void(QMessageBox&)> act) {
    // The timer fires inside the event loop that run() starts, when the box is the active modal
    // widget. `act` has to end the box, because run() does not return before that.
    QTimer::singleShot(0, [act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        act(*box);
    });
    MessageBoxAlerts alerts;
    return alerts.run(alert);
}

// Looks a button up by the title the user sees, as button->text() also carries mnemonic markup.
// The order of box.buttons() need not be the alert's order, so an index would not do. Gives null
// when no title matches.
QPushButton* buttonTitled(QMessageBox& box, const QString& title) {
    for (QAbstractButton* button : box.buttons())
        if (Mnemonics::shown(button->text()) == title) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

const Alert about{"Tessaray", "Control a development iPhone from your Mac.\nLocal API: http://127.0.0.1:8090/v1/status",
                  {"OK", "Privacy\u2026"}, 0, std::nullopt};
// The last two values are the indices of the default and the cancel button: Return would press
// "Stop" and Escape presses "Cancel", which answers 2. The alert above has no cancel button.
const Alert confirm{"Stop recording?", "", {"Stop", "Keep", "Cancel"}, 0, 2};

struct AnswerCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    const Alert* alert;
    std::function<void(QMessageBox&)> act;
    std::size_t expected;
};

class MessageBoxAlertsAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(MessageBoxAlertsAnswerTest, AnswersTheButtonThatEndedIt) {
    EXPECT_EQ(runWith(*GetParam().alert, GetParam().act), GetParam().expected);
}

auto clickOn(const char* title) {
    return [title](QMessageBox& box) { buttonTitled(box, QString::fromUtf8(title))->click(); };
}
auto pressKey(Qt::Key key) {
    return [key](QMessageBox& box) { QTest::keyClick(&box, key); };
}

INSTANTIATE_TEST_SUITE_P(Buttons, MessageBoxAlertsAnswerTest,
                         ::testing::Values(AnswerCase{"First", &about, clickOn("OK"), 0},
                                           AnswerCase{"Second", &about, clickOn("Privacy\u2026"), 1},
                                           AnswerCase{"ReturnPressesTheDefault", &about, pressKey(Qt::Key_Return), 0},
                                           AnswerCase{"Middle", &confirm, clickOn("Keep"), 1},
                                           AnswerCase{"EscapePressesTheCancelButton", &confirm, pressKey(Qt::Key_Escape), 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBoxAlertsTest, ShowsTheTextsAsTheyAreAndMarksTheDefaultButton) {
    // The default is the second button, so a box that simply made its first one the default would
    // fail.
    const Alert alert{"<b>Bob</b>'s iPhone", "Error <i>42</i> & more\nsecond line", {"OK", "Deny & Stop"}, 1, std::nullopt};
    QString title;
    QString shownText;
    bool denyIsDefault = false;
    QStringList buttons;
    runWith(alert, [&](QMessageBox& box) {
        title = box.text();
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        // What the informative label shows, read back as plain text.
        for (QLabel* label : box.findChildren<QLabel*>()) {
            // The label is found by its text. Reading that text as HTML would swallow an unescaped
            // "<i>", so getting the tags back shows that they were escaped.
            if (label->text() == box.informativeText()) {
                QTextDocument document;
                document.setHtml(label->text());
                shownText = document.toPlainText();
            }
        }
        denyIsDefault = box.defaultButton() == buttonTitled(box, "Deny & Stop");
        for (QAbstractButton* button : box.buttons()) buttons << Mnemonics::shown(button->text());
        box.defaultButton()->click();
    });
    EXPECT_EQ(title, "<b>Bob</b>'s iPhone");
    EXPECT_EQ(shownText, "Error <i>42</i> & more\nsecond line");
    EXPECT_TRUE(denyIsDefault);
    // A "&" in a button's title is shown, not taken as a mnemonic.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Deny & Stop", "OK"}));
}

TEST(MessageBoxAlertsTest, WithoutACancelButtonEscapeDoesNotEndIt) {
    bool stillShown = false;
    const std::size_t answer = runWith(about, [&](QMessageBox& box) {
        QTest::keyClick(&box, Qt::Key_Escape);
        // Read before the click below, which closes the box in any case.
        stillShown = box.isVisible();
        buttonTitled(box, "Privacy\u2026")->click();
    });
    EXPECT_TRUE(stillShown);
    EXPECT_EQ(answer, 1u);
}

// An alert opens centred on the window it was given once that window exists, wherever the
// window stands, rather than where the desktop would put a window of its own.
TEST(MessageBoxAlertsTest, AnAlertOpensCentredOnItsWindow) {
    // Off the screen's centre, and inside the screen, which a box is kept in.
    QWidget window;
    window.setGeometry(40, 30, 520, 420);
    window.show();
    MessageBoxAlerts alerts;
    alerts.setWindow(&window);
    // Starts far beyond the allowed distance, so the check at the end fails if the position was
    // never measured.
    QPoint offset(1000, 1000);
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        offset = box->frameGeometry().center() - window.frameGeometry().center();
        box->buttons().front()->click();
    });
    alerts.run(confirm);
    // The length adds up both axes, so 2 leaves room for one pixel of rounding in each.
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
}

// A sheet is modal to its window only, returns at once and answers once: the pressed button, or
// none when it was ended.
TEST(MessageBoxAlertsTest, SheetsAnswerOnceWithoutBlocking) {
    QWidget window;
    window.show();
    MessageBoxAlerts alerts(&window);
    std::vector<std::optional<std::size_t>> answers;
    const auto record = [&](std::optional<std::size_t> answer) { answers.push_back(answer); };

    auto pressed = alerts.beginSheet(confirm, record);
    ASSERT_TRUE(pressed);
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(box->isVisible());
    buttonTitled(*box, "Keep")->click();
    // The button has already answered, so ending the sheet now must not add a second answer. The
    // events are processed afterwards so that a queued one would be counted as well.
    pressed->end();
    pressed.reset();
    QCoreApplication::processEvents();

    auto ended = alerts.beginSheet(confirm, record);
    ended->end();
    ended->end();
    ended.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, (std::vector<std::optional<std::size_t>>{1, std::nullopt}));

    // Without a window there is nothing to attach a sheet to, and the caller gets an empty result.
    MessageBoxAlerts windowless;
    EXPECT_FALSE(windowless.beginSheet(confirm, record));
}

}  // namespace
}  // namespace tessaray
