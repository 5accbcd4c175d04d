/*
 * Builds the bounds of a run by storing the numbers unchecked and bringing the button names to one
 * spelling. Code that applies a bound therefore has to cope with zero or negative values itself.
 */
#include "TessarayApp/Agent/AgentRunLimits.h"

#include "TessarayApp/Agent/AgentUnicodeText.h"
#include "Support/TextTrim.h"

namespace tessaray {

std::set<std::string> AgentRunLimits::defaultAllowedButtons() {
    return {"home", "apps", "cc", "volume-up", "volume-down", "mute"};
}

AgentRunLimits::AgentRunLimits(std::int64_t maxSteps, std::int64_t maxActionsPerStep, std::int64_t maxTotalActions,
                               std::int64_t maxTextCharacters, std::int64_t maxAppNameCharacters,
                               std::int64_t maxWaitMilliseconds, std::int64_t maxSwipeMilliseconds,
                               std::int64_t maxObservationCharacters, std::int64_t maxHistoryEntries,
                               std::int64_t maxLogEntries, std::int64_t maxResponseTokens,
                               const std::set<std::string>& allowedButtons)
    : maxSteps(maxSteps),
      maxActionsPerStep(maxActionsPerStep),
      maxTotalActions(maxTotalActions),
      maxTextCharacters(maxTextCharacters),
      maxAppNameCharacters(maxAppNameCharacters),
      maxWaitMilliseconds(maxWaitMilliseconds),
      maxSwipeMilliseconds(maxSwipeMilliseconds),
      maxObservationCharacters(maxObservationCharacters),
      maxHistoryEntries(maxHistoryEntries),
      maxLogEntries(maxLogEntries),
      maxResponseTokens(maxResponseTokens) {
    // Two spellings of one button merge here, because the set is filled after normalising: " Home"
    // and "home" both become "home" and leave one entry. The default names take the same path.
    for (const std::string& name : allowedButtons) {
        std::string normalised = AgentUnicodeText::lowercased(trimWhitespaceAndNewlines(name));
        // `this->` is needed, since the parameter of the same name is const and hides the member.
        if (!normalised.empty()) this->allowedButtons.insert(std::move(normalised));
    }
}

}  // namespace tessaray
