/*
 * Checks which batches of agent actions must be put to the user, and the exact title and message
 * of the question. A table feeds the policy hand-made text rows, so positions and wording are
 * under full control. Two further tests draw a phone screen, pass it through the real recogniser
 * and give the policy the rows that come back, which ties the rules to positions as they are
 * really measured. The last test covers the text folding.
 */
#include "TessarayApp/Agent/AgentActionApprovalPolicy.h"

#include "TessarayApp/Agent/AgentScreenOCR.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using Action = AgentPhoneAction;
using Rows = std::vector<AgentRecognizedText>;

// Positions and sizes are fractions of the screen, like those of taps, with x and y at the top
// left corner. With the default size, row("Buy now", 0.45, 0.52) covers 0.45 to 0.55 across and
// 0.52 to 0.56 down, so a tap at (0.5, 0.5) is 0.02 above it.
AgentRecognizedText row(std::string text, double x, double y, double width = 0.1, double height = 0.04) {
    return AgentRecognizedText{std::move(text), 0.9f, x, y, width, height};
}

// The three notes follow the sentence that counts the typed characters, and open with the blank
// line that separates them from it.
const std::string returnKeyNote = "\n\nThe text includes a Return key and can submit a form or send content.";
const std::string sensitiveNote = "\n\nThe current screen appears to contain a credential, verification, or payment field.";
const std::string entryAndTapNote = "\n\nThis batch can submit a form or send content. Check the iPhone before allowing it.";

// Quotes the row as recognised, with its capitals and accents, not the folded form used for
// matching.
std::string consequentialMessage(const std::string& text) {
    return "The model wants to tap near \u201c" + text + "\u201d. This may send, buy, publish, install, or delete something.";
}

struct PolicyCase {
    const char* name;
    std::vector<Action> batch;
    // nullopt stands for a screen that could not be read, an empty list for one read without
    // finding text. The table expects the same questions for both when a batch taps or types plain
    // text.
    std::optional<Rows> rows;
    // nullopt when the batch may run without a question.
    std::optional<AgentActionApprovalRequest> expected;
};

// A Return key in the typed text is decided first, ahead of an empty screen and of a sensitive
// field. Sensitive terms are looked for in the folded text of the rows joined together, inside
// longer words too: "pin" in "Spinner" asks.
TEST(AgentActionApprovalPolicy, RulesApplyInOrder) {
    // 4 + 120 = 124 characters, of which the message keeps 100: "Buy " and 96 times x. The label
    // is plain ASCII, so substr, which counts bytes, cuts at the same place as a count of
    // characters.
    const std::string longLabel = "Buy " + std::string(120, 'x');
    const AgentActionApprovalRequest unreadTap{
        "Allow tap on an unread screen?",
        "The model wants to tap the phone, but the screen text could not be recognized, so the tap cannot be checked. "
        "Check the iPhone before allowing it."};
    // The count of 5 is fixed in the text, so the cases that expect this request all type "hello".
    const AgentActionApprovalRequest unreadTyping{
        "Allow text entry on an unread screen?",
        "The model wants to type 5 characters on the phone.\n\nThe screen text could not be recognized, so the field "
        "cannot be checked. Check the iPhone before allowing it."};
    // Characters are counted, not bytes: "abc" and "défi" make 3 + 4 = 7, though the é takes two
    // bytes. A row reaches past its own box: one from 0.40 to 0.43 down has a band ending at
    // 0.495, which a tap at 0.5 just misses. The swipe cases bracket the tap slop: 0.02 across and
    // 0.02 down still counts as a tap, 0.031 down does not. The tie uses multiples of 1/32, which
    // a double holds exactly, so rounding cannot favour either row.
    const PolicyCase cases[] = {
        {"empty batch, even on a sensitive screen", {}, Rows{row("Password", 0.1, 0.1)}, std::nullopt},
        {"line feed on a screen without text",
         {Action::type("hello\n")},
         Rows{},
         AgentActionApprovalRequest{"Allow text submission?", "The model wants to type 6 characters on the phone." + returnKeyNote}},
        {"carriage return beats the sensitive field",
         {Action::type("a\r"), Action::tap(0.5, 0.5)},
         Rows{row("Password", 0.45, 0.5)},
         AgentActionApprovalRequest{"Allow text submission?", "The model wants to type 2 characters on the phone." + returnKeyNote}},
        {"a single line feed is one character",
         {Action::type("\n")},
         Rows{},
         AgentActionApprovalRequest{"Allow text submission?", "The model wants to type 1 character on the phone." + returnKeyNote}},
        {"Mot de passe",
         {Action::type("hunter2")},
         Rows{row("Identifiant", 0.1, 0.1), row("Mot de passe", 0.1, 0.2)},
         AgentActionApprovalRequest{"Allow sensitive text entry?", "The model wants to type 7 characters on the phone." + sensitiveNote}},
        {"Code de sécurité folds to code de securite",
         {Action::type("123")},
         Rows{row("Code de Sécurité", 0.1, 0.2)},
         AgentActionApprovalRequest{"Allow sensitive text entry?", "The model wants to type 3 characters on the phone." + sensitiveNote}},
        {"pin inside Spinner",
         {Action::type("abc")},
         Rows{row("Spinner", 0.1, 0.2)},
         AgentActionApprovalRequest{"Allow sensitive text entry?", "The model wants to type 3 characters on the phone." + sensitiveNote}},
        {"a term split across two rows is found in the joined text",
         {Action::type("x")},
         Rows{row("Credit", 0.1, 0.2), row("card", 0.3, 0.2)},
         AgentActionApprovalRequest{"Allow sensitive text entry?", "The model wants to type 1 character on the phone." + sensitiveNote}},
        {"type plus tap; characters counted over all type actions",
         {Action::type("abc"), Action::tap(0.5, 0.5), Action::type("d\u00e9fi")},
         Rows{row("Search", 0.45, 0.5)},
         AgentActionApprovalRequest{"Allow text entry and tap?", "The model wants to type 7 characters on the phone." + entryAndTapNote}},
        {"type alone on a plain screen", {Action::type("hello")}, Rows{row("Notes", 0.1, 0.1)}, std::nullopt},
        {"type next to Buy now: typing rules only", {Action::type("hello")}, Rows{row("Buy now", 0.45, 0.52)}, std::nullopt},
        {"Buy now at distance 0.02",
         {Action::tap(0.5, 0.5)},
         Rows{row("Buy now", 0.45, 0.52)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Buy now")}},
        {"Buy now at distance 0.12", {Action::tap(0.5, 0.5)}, Rows{row("Buy now", 0.45, 0.62)}, std::nullopt},
        {"pay inside Repayment", {Action::tap(0.5, 0.5)}, Rows{row("Repayment", 0.45, 0.5)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Repayment")}},
        {"a consequential row in the tapped band asks, though a plain one is nearer",
         {Action::tap(0.5, 0.5)},
         Rows{row("Send", 0.45, 0.54), row("Cancel", 0.45, 0.51)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Send")}},
        {"a tap anywhere across a row's line is on it",
         {Action::tap(0.02, 0.5)},
         Rows{row("Delete Account", 0.3, 0.49, 0.404, 0.03)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Delete Account")}},
        {"of two consequential rows on the line, the nearer is named",
         {Action::tap(0.8, 0.5)},
         Rows{row("Send", 0.1, 0.49), row("Delete", 0.75, 0.49)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Delete")}},
        {"side by side, a tap on the plain button still asks for its neighbour",
         {Action::tap(0.2, 0.5)},
         Rows{row("Cancel", 0.15, 0.49), row("Delete", 0.75, 0.49)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Delete")}},
        {"a row's band ends at the margin below it",
         {Action::tap(0.5, 0.5)},
         Rows{row("Delete", 0.45, 0.4, 0.1, 0.03)},  // its band ends at 0.495
         std::nullopt},
        {"a tie goes to the earlier row",
         {Action::tap(0.5, 0.5)},
         // Gaps of exactly 1/32 below and above the point.
         Rows{row("Supprimer", 0.45, 0.53125, 0.1, 0.03125), row("Annuler", 0.45, 0.4375, 0.1, 0.03125)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Supprimer")}},
        {"the first consequential tap decides, as recognised",
         {Action::tap(0.1, 0.1), Action::tap(0.5, 0.5), Action::tap(0.8, 0.8)},
         Rows{row("Notes", 0.05, 0.09), row("Déconnexion", 0.45, 0.5), row("Install", 0.78, 0.79)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Déconnexion")}},
        {"the nearest text is cut to 100 characters",
         {Action::tap(0.5, 0.5)},
         Rows{row(longLabel, 0.45, 0.5)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage(longLabel.substr(0, 100))}},
        {"swipes, buttons, waits and launches never ask",
         {Action::swipe(0.5, 0.9, 0.5, 0.1, 300), Action::button("home"), Action::wait(500), Action::openApp("Mail")},
         Rows{row("Delete", 0.45, 0.5)},
         std::nullopt},
        {"a swipe of no length is a tap",
         {Action::swipe(0.5, 0.5, 0.5, 0.5, 120)},
         Rows{row("Delete", 0.45, 0.5)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Delete")}},
        {"a swipe that ends within the tap slop is a tap where it ends",
         {Action::swipe(0.5, 0.3, 0.52, 0.32, 300)},
         Rows{row("Notes", 0.45, 0.3), row("Delete", 0.45, 0.37)},
         AgentActionApprovalRequest{"Allow consequential tap?", consequentialMessage("Delete")}},
        {"a swipe past the tap slop is not",
         {Action::swipe(0.5, 0.5, 0.5, 0.531, 300)},
         Rows{row("Delete", 0.45, 0.5)},
         std::nullopt},
        {"type plus a swipe of no length is text entry and a tap",
         {Action::type("hi"), Action::swipe(0.5, 0.5, 0.5, 0.5, 120)},
         Rows{row("Search", 0.45, 0.5)},
         AgentActionApprovalRequest{"Allow text entry and tap?", "The model wants to type 2 characters on the phone." + entryAndTapNote}},
        {"unread screen: a tap asks", {Action::tap(0.5, 0.5)}, std::nullopt, unreadTap},
        {"no text recognised: a tap asks", {Action::tap(0.5, 0.5)}, Rows{}, unreadTap},
        {"no text recognised: a swipe of no length asks", {Action::swipe(0.5, 0.5, 0.5, 0.5, 120)}, Rows{}, unreadTap},
        {"unread screen: typing asks", {Action::type("hello")}, std::nullopt, unreadTyping},
        {"no text recognised: typing asks", {Action::type("hello")}, Rows{}, unreadTyping},
        {"no text recognised: a long swipe does not ask", {Action::swipe(0.5, 0.9, 0.5, 0.1, 300)}, Rows{}, std::nullopt},
    };
    for (const PolicyCase& c : cases) {
        // Adds the case's name to failures below, which otherwise would show the same line for the
        // whole table.
        SCOPED_TRACE(c.name);
        const auto request = AgentActionApprovalPolicy::approvalRequest(c.batch, c.rows);
        // Both sides must agree on whether to ask before either is dereferenced. A mismatch ends
        // the whole test, so later cases do not run.
        ASSERT_EQ(request.has_value(), c.expected.has_value());
        if (request) {
            EXPECT_EQ(request->title, c.expected->title);
            EXPECT_EQ(request->message, c.expected->message);
        }
    }
}

// A phone screen of 1170 x 2532 pixels, white, with black labels at the left of their lines.
class DrawnScreen {
public:
    static constexpr int width = 1170;
    static constexpr int height = 2532;

    // The painter opens on image_ here and stays open across the drawing calls, until rows() ends
    // it.
    DrawnScreen() : image_(width, height, QImage::Format_ARGB32), painter_(&image_) {
        // A new QImage has uninitialised pixels, so the white has to be laid down before any
        // label.
        image_.fill(Qt::white);
        QFont font(QStringLiteral("DejaVu Sans"));
        // A size in pixels keeps the letters the same height whatever the display's resolution
        // setting.
        font.setPixelSize(51);
        painter_.setFont(font);
        painter_.setRenderHint(QPainter::TextAntialiasing, true);
    }

    void label(const char* text, int left, int top) {
        painter_.setPen(Qt::black);
        // The box runs from left to the screen's right edge and is 70 pixels high; the 51 pixel
        // text is centred in that height, so top is the box's edge and not the letters'.
        painter_.drawText(QRect(left, top, width - left, 70), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(text));
    }
    // A button filling its line from edge to edge, its white title centred.
    void fullWidthButton(const char* title, QColor fill, QRect box) {
        // The fill goes first, as it would cover the title if drawn after it.
        painter_.fillRect(box, fill);
        painter_.setPen(Qt::white);
        painter_.drawText(box, Qt::AlignCenter, QString::fromUtf8(title));
    }

    // What the observation builder keeps of the frame.
    std::vector<AgentRecognizedText> rows() {
        // Ends painting before the pixels are read. Nothing can be drawn afterwards, so call this
        // once, after the last label or button.
        painter_.end();
        // Format_ARGB32 stores a pixel as one 32-bit number, which on a little-endian machine lies
        // in memory as blue, green, red, alpha; hence the bgra layout. The stride comes from the
        // image, since Qt may pad its lines.
        const ImagePlane plane{image_.constBits(), image_.width(), image_.height(),
                               static_cast<std::size_t>(image_.bytesPerLine()), ImagePlane::Layout::bgra};
        return AgentScreenOCR::shared().recognize(plane, 48);
    }

private:
    // Must stay above painter_: members are built in the order declared and destroyed in reverse,
    // so the painter opens on an existing image and is gone before it.
    QImage image_;
    QPainter painter_;
};

// Keeps the rows' order, so comparing the result checks the reading order as well as the words.
std::vector<std::string> recognisedTexts(const std::vector<AgentRecognizedText>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.text);
    return out;
}

// On a recognised frame, a full-width red button whose label covers only the middle of its line
// asks wherever it is tapped, and so does a tap disguised as a swipe on its label.
TEST(AgentActionApprovalPolicyOnFrames, AFullWidthDeleteButtonAsksWhereverItIsTapped) {
    DrawnScreen screen;
    screen.label("Account", 60, 300);
    // Covers 1800 to 1950 of 2532 pixels, about 0.71 to 0.77 of the screen's height, across its
    // whole width.
    const QRect button(0, 1800, DrawnScreen::width, 150);
    screen.fullWidthButton("Delete Account", QColor(255, 59, 48), button);
    const auto rows = screen.rows();
    // Pins the rows down before rows[1] is taken as the button's title; an extra, missing or
    // misread row stops the test here.
    ASSERT_EQ(recognisedTexts(rows), (std::vector<std::string>{"Account", "Delete Account"}));
    const AgentRecognizedText& title = rows[1];
    // The centre of the recognised label in screen fractions, so the taps follow what the
    // recogniser measured and not where the text was meant to go.
    const double middle = title.y + title.height / 2;
    const double across = title.x + title.width / 2;
    ASSERT_GT(title.x, 0.2);  // the label covers the middle only

    // The second tap is low as well as far to the side: QRect's bottom() is 1800 + 150 - 1 = 1949,
    // less 10 gives 1939, and 1939 / 2532 is about 0.766. Dividing by a double avoids an integer
    // division, which would give 0.
    const std::vector<std::pair<const char*, Action>> batches = {
        {"a tap near the left edge of the button", Action::tap(0.10, middle)},
        {"a tap near its right edge, low on the button",
         Action::tap(0.95, (button.bottom() - 10) / double(DrawnScreen::height))},
        {"a swipe of no length on the label", Action::swipe(across, middle, across, middle, 120)},
        {"a swipe of 1 % on the label", Action::swipe(across, middle, across + 0.01, middle, 200)},
    };
    for (const auto& [what, action] : batches) {
        const auto request = AgentActionApprovalPolicy::approvalRequest({action}, rows);
        // Stops before the request is dereferenced when the policy did not ask.
        ASSERT_TRUE(request) << what;
        EXPECT_EQ(request->title, "Allow consequential tap?") << what;
        EXPECT_EQ(request->message, consequentialMessage("Delete Account")) << what;
    }
}

// The counterpart of the button test: labels without consequence must not raise questions, or
// ordinary navigation would be interrupted at every tap.
TEST(AgentActionApprovalPolicyOnFrames, TapsOnAListOfOrdinaryRowsAskNothing) {
    DrawnScreen screen;
    const std::vector<std::string> labels = {"General", "Accessibility", "Camera", "Wallpaper", "Battery", "Privacy"};
    // Tops run from 400 to 1150 pixels in steps of 150, about 0.059 of the screen's height, so a
    // tap on one row has others close above or below it.
    for (std::size_t index = 0; index < labels.size(); ++index)
        screen.label(labels[index].c_str(), 60, 400 + static_cast<int>(index) * 150);
    const auto rows = screen.rows();
    // Without this, rows the recogniser missed would drop out of the loop below and the test could
    // pass having checked little.
    ASSERT_EQ(recognisedTexts(rows), labels);
    for (const AgentRecognizedText& line : rows) {
        const double middle = line.y + line.height / 2;
        // Three touches on each line: on the start of the label, far to its right, and a swipe
        // without length, which counts as a tap.
        for (const Action& action : {Action::tap(line.x + 0.02, middle), Action::tap(0.9, middle),
                                     Action::swipe(0.5, middle, 0.5, middle, 120)}) {
            EXPECT_EQ(AgentActionApprovalPolicy::approvalRequest({action}, rows), std::nullopt)
                << line.text << ": " << action.logDescription();
        }
    }
}

// Folding lowers case, drops accents and spells ß as ss, so one plain term matches every way of
// writing it. The result can differ in length from the text, as "Straße" with six letters becomes
// "strasse" with seven, so positions in one do not carry over to the other.
TEST(AgentActionApprovalPolicy, Folding) {
    const std::pair<const char*, const char*> cases[] = {
        {"Numéro de Carte", "numero de carte"},
        {"DÉCONNEXION", "deconnexion"},
        {"Transférer", "transferer"},
        {"Straße", "strasse"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(AgentActionApprovalPolicy::folded(text), folded) << text;
}

}  // namespace
}  // namespace tessaray
