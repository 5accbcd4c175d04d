#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessarayApp/Agent/AgentActionApprovalRequest.h"
#include "TessarayApp/Agent/AgentPhoneAction.h"
#include "TessarayApp/Agent/AgentRecognizedText.h"

namespace tessaray {

// Decides whether an action batch of the model needs the user's approval before it runs, from
// the batch and the text rows recognised on the last observed screen, and words the question.
// Pure: no state, callable from any thread.
class AgentActionApprovalPolicy {
public:
    AgentActionApprovalPolicy() = delete;

    // Lower-case and without accents: they are matched against folded text.
    static const std::array<std::string_view, 16> sensitiveFieldTerms;
    static const std::array<std::string_view, 32> consequentialTerms;

    // The rows of the last observation in reading order, or none when the screen's text could
    // not be recognised. Without rows (none, or none recognised) neither the field typed into
    // nor the control tapped can be checked, and every tap and every type action asks. A swipe
    // that ends within the phone's tap slop of its start is a tap; a tap is on every row whose
    // vertical band it lies in, and asks when one of them holds a consequential term.
    static std::optional<AgentActionApprovalRequest> approvalRequest(
        const std::vector<AgentPhoneAction>& batch, const std::optional<std::vector<AgentRecognizedText>>& recognizedText);

    // Case- and diacritic-insensitive folding, then lower-casing: the form in which screen text
    // is searched for the terms ("Code de Sécurité" → "code de securite").
    static std::string folded(std::string_view text);

private:
    // The text of the nearest row holding a consequential term among those whose vertical band
    // holds the point; the earlier row in reading order among equals.
    static std::optional<std::string> consequentialTextAt(double x, double y, const std::vector<AgentRecognizedText>& rows);
    static std::string typedSummary(const std::vector<AgentPhoneAction>& batch);
};

}  // namespace tessaray
