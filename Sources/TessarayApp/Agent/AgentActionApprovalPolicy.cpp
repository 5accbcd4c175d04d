#include "TessarayApp/Agent/AgentActionApprovalPolicy.h"

#include <algorithm>
#include <cmath>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/TextTransforms.h"
#include "Support/TextTrim.h"

namespace tessaray {

const std::array<std::string_view, 16> AgentActionApprovalPolicy::sensitiveFieldTerms = {
    "password",      "passcode",    "one-time code", "verification code",    "security code",    "credit card",
    "card number",   "cvv",         "cvc",           "pin",                  "mot de passe",     "code unique",
    "code de verification", "code de securite", "carte bancaire", "numero de carte",
};

const std::array<std::string_view, 32> AgentActionApprovalPolicy::consequentialTerms = {
    "buy",       "purchase",      "subscribe",     "pay",         "transfer",    "send",         "post",
    "publish",   "delete",        "erase",         "remove account", "confirm order", "place order", "sign out",
    "log out",   "install",       "allow access",  "acheter",     "achat",       "abonner",      "payer",
    "paiement",  "transferer",    "envoyer",       "publier",     "supprimer",   "effacer",      "confirmer",
    "commander", "deconnexion",   "installer",     "autoriser",
};

namespace {

// Within this distance (normalised units) a row counts as the text a tap is aimed at.
constexpr double reach = 0.065;
// The nearest text is quoted up to this many characters.
constexpr std::size_t quotedCharacters = 100;

template <std::size_t count>
bool containsAnyTerm(const std::string& foldedText, const std::array<std::string_view, count>& terms) {
    return std::any_of(terms.begin(), terms.end(),
                       [&](std::string_view term) { return foldedText.find(term) != std::string::npos; });
}

double gap(double point, double start, double length) {
    return std::max({start - point, 0.0, point - (start + length)});
}

}  // namespace

std::string AgentActionApprovalPolicy::folded(std::string_view text) {
    // Case folding already lower-cases; it also turns "ß" into "ss", as a case-insensitive
    // comparison does. Text that is not valid UTF-8 keeps its bytes, ASCII letters lowered.
    const std::optional<std::string> plain = TextTransforms::stripDiacritics(text);
    if (!plain) return asciiLowercased(text);
    const std::optional<std::string> caseless = TextTransforms::caseFold(*plain);
    return caseless ? *caseless : asciiLowercased(*plain);
}

std::optional<std::string> AgentActionApprovalPolicy::nearestText(double x, double y,
                                                                 const std::vector<AgentRecognizedText>& rows) {
    const AgentRecognizedText* nearest = nullptr;
    double nearestDistance = 0;
    for (const AgentRecognizedText& row : rows) {
        const double across = gap(x, row.x, row.width);
        const double down = gap(y, row.y, row.height);
        const double distance = std::sqrt(across * across + down * down);
        // Strictly smaller: among equal distances the earlier row in reading order stays.
        if (distance <= reach && (nearest == nullptr || distance < nearestDistance)) {
            nearest = &row;
            nearestDistance = distance;
        }
    }
    if (nearest == nullptr) return std::nullopt;
    return nearest->text;
}

std::string AgentActionApprovalPolicy::typedSummary(const std::vector<AgentPhoneAction>& batch) {
    std::size_t characters = 0;
    for (const AgentPhoneAction& action : batch) {
        if (const auto* type = action.as<AgentPhoneAction::Type>()) characters += GraphemeClusters::count(type->text);
    }
    return "The model wants to type " + std::to_string(characters) + " character" + (characters == 1 ? "" : "s") +
           " on the phone.";
}

std::optional<AgentActionApprovalRequest> AgentActionApprovalPolicy::approvalRequest(
    const std::vector<AgentPhoneAction>& batch, const std::optional<std::vector<AgentRecognizedText>>& recognizedText) {
    if (batch.empty()) return std::nullopt;

    const auto has = [&](auto predicate) { return std::any_of(batch.begin(), batch.end(), predicate); };
    const bool types = has([](const AgentPhoneAction& a) { return a.as<AgentPhoneAction::Type>() != nullptr; });
    const bool taps = has([](const AgentPhoneAction& a) { return a.as<AgentPhoneAction::Tap>() != nullptr; });
    const bool submits = has([](const AgentPhoneAction& a) {
        const auto* type = a.as<AgentPhoneAction::Type>();
        return type != nullptr && type->text.find_first_of("\n\r") != std::string::npos;
    });

    if (submits) {
        return AgentActionApprovalRequest{
            "Allow text submission?",
            typedSummary(batch) + "\n\nThe text includes a Return key and can submit a form or send content."};
    }

    static const std::vector<AgentRecognizedText> noRows;
    const std::vector<AgentRecognizedText>& rows = recognizedText ? *recognizedText : noRows;

    if (types) {
        std::string screenText;
        for (const AgentRecognizedText& row : rows) {
            if (!screenText.empty()) screenText += ' ';
            screenText += row.text;
        }
        if (containsAnyTerm(folded(screenText), sensitiveFieldTerms)) {
            return AgentActionApprovalRequest{
                "Allow sensitive text entry?",
                typedSummary(batch) + "\n\nThe current screen appears to contain a credential, verification, or payment field."};
        }
        if (taps) {
            return AgentActionApprovalRequest{
                "Allow text entry and tap?",
                typedSummary(batch) + "\n\nThis batch can submit a form or send content. Check the iPhone before allowing it."};
        }
        return std::nullopt;
    }

    if (taps && !recognizedText) {
        return AgentActionApprovalRequest{
            "Allow tap on an unread screen?",
            "The model wants to tap the phone, but the screen text could not be recognized, so the tap cannot be checked. "
            "Check the iPhone before allowing it."};
    }
    for (const AgentPhoneAction& action : batch) {
        const auto* tap = action.as<AgentPhoneAction::Tap>();
        if (tap == nullptr) continue;
        const std::optional<std::string> text = nearestText(tap->x, tap->y, rows);
        if (text && containsAnyTerm(folded(*text), consequentialTerms)) {
            return AgentActionApprovalRequest{"Allow consequential tap?",
                                              "The model wants to tap near \u201c" + GraphemeClusters::cut(*text, quotedCharacters) +
                                                  "\u201d. This may send, buy, publish, install, or delete something."};
        }
    }
    return std::nullopt;
}

}  // namespace tessaray
