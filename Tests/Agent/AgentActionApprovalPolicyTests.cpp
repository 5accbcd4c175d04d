#include "TessarayApp/Agent/AgentActionApprovalPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using Action = AgentPhoneAction;
using Rows = std::vector<AgentRecognizedText>;

AgentRecognizedText row(std::string text, double x, double y, double width = 0.1, double height = 0.04) {
    return AgentRecognizedText{std::move(text), 0.9f, x, y, width, height};
}

const std::string returnKeyNote = "\n\nThe text includes a Return key and can submit a form or send content.";
const std::string sensitiveNote = "\n\nThe current screen appears to contain a credential, verification, or payment field.";
const std::string entryAndTapNote = "\n\nThis batch can submit a form or send content. Check the iPhone before allowing it.";

std::string consequentialMessage(const std::string& text) {
    return "The model wants to tap near \u201c" + text + "\u201d. This may send, buy, publish, install, or delete something.";
}

struct PolicyCase {
    const char* name;
    std::vector<Action> batch;
    std::optional<Rows> rows;
    std::optional<AgentActionApprovalRequest> expected;
};

TEST(AgentActionApprovalPolicy, RulesApplyInOrder) {
    const std::string longLabel = "Buy " + std::string(120, 'x');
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
        {"the nearest row decides, a consequential one further away does not",
         {Action::tap(0.5, 0.5)},
         Rows{row("Send", 0.45, 0.54), row("Cancel", 0.45, 0.51)},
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
        {"unread screen: a tap asks",
         {Action::tap(0.5, 0.5)},
         std::nullopt,
         AgentActionApprovalRequest{"Allow tap on an unread screen?",
                                    "The model wants to tap the phone, but the screen text could not be recognized, so the "
                                    "tap cannot be checked. Check the iPhone before allowing it."}},
        {"unread screen: typing alone does not", {Action::type("hello")}, std::nullopt, std::nullopt},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = AgentActionApprovalPolicy::approvalRequest(c.batch, c.rows);
        ASSERT_EQ(request.has_value(), c.expected.has_value());
        if (request) {
            EXPECT_EQ(request->title, c.expected->title);
            EXPECT_EQ(request->message, c.expected->message);
        }
    }
}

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
