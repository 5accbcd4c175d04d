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

// A tap counts as on a row when it lies at most this far (normalised units) above or below the
// row's box, wherever it is across the screen: a list cell or a button is as wide as its line,
// while the recognised label may cover only part of it.
constexpr double reach = 0.065;
// The phone takes a touch that ends less than this far from where it began (normalised units,
// straight-line distance) for a tap at its end.
constexpr double phoneTapSlop = 0.03;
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

struct Point {
    double x;
    double y;
};

// Where the phone will see a tap from this action: a tap, or a swipe that ends within the tap
// slop of its start (at its end, as the phone takes it).
std::optional<Point> tapPoint(const AgentPhoneAction& action) {
    if (const auto* tap = action.as<AgentPhoneAction::Tap>()) return Point{tap->x, tap->y};
    if (const auto* swipe = action.as<AgentPhoneAction::Swipe>()) {
        if (std::hypot(swipe->x1 - swipe->x, swipe->y1 - swipe->y) <= phoneTapSlop) return Point{swipe->x1, swipe->y1};
    }
    return std::nullopt;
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

std::optional<std::string> AgentActionApprovalPolicy::consequentialTextAt(double x, double y,
                                                                         const std::vector<AgentRecognizedText>& rows) {
    const AgentRecognizedText* nearest = nullptr;
    double nearestDistance = 0;
    for (const AgentRecognizedText& row : rows) {
        const double down = gap(y, row.y, row.height);
        if (down > reach || !containsAnyTerm(folded(row.text), consequentialTerms)) continue;
        const double across = gap(x, row.x, row.width);
        const double distance = std::sqrt(across * across + down * down);
        // Strictly smaller: among equal distances the earlier row in reading order stays.
        if (nearest == nullptr || distance < nearestDistance) {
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
    const bool taps = has([](const AgentPhoneAction& a) { return tapPoint(a).has_value(); });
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
    // Without rows nothing on the screen can be checked: not the field typed into, not the
    // control tapped.
    const bool unread = rows.empty();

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
        if (unread) {
            return AgentActionApprovalRequest{
                "Allow text entry on an unread screen?",
                typedSummary(batch) + "\n\nThe screen text could not be recognized, so the field cannot be checked. "
                                      "Check the iPhone before allowing it."};
        }
        return std::nullopt;
    }

    if (taps && unread) {
        return AgentActionApprovalRequest{
            "Allow tap on an unread screen?",
            "The model wants to tap the phone, but the screen text could not be recognized, so the tap cannot be checked. "
            "Check the iPhone before allowing it."};
    }
    for (const AgentPhoneAction& action : batch) {
        const std::optional<Point> point = tapPoint(action);
        if (!point) continue;
        if (const std::optional<std::string> text = consequentialTextAt(point->x, point->y, rows)) {
            return AgentActionApprovalRequest{"Allow consequential tap?",
                                              "The model wants to tap near \u201c" + GraphemeClusters::cut(*text, quotedCharacters) +
                                                  "\u201d. This may send, buy, publish, install, or delete something."};
        }
    }
    return std::nullopt;
}

}  // namespace tessaray
