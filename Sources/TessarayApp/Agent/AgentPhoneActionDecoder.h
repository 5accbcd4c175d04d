#pragma once

#include "TessarayApp/Agent/AgentPhoneActionValidationError.h"
#include "TessarayApp/Agent/AgentPhoneDecision.h"
#include "TessarayApp/Agent/AgentRunLimits.h"
#include "TessarayApp/Providers/AgentChatModel.h"

#include <cstdint>
#include <set>
#include <string>

namespace tessaray {

// The one tool the agent offers the model.
inline constexpr const char* phoneToolName = "perform_phone_actions";

// The strict decoder of the phone tool's calls. Everything the model sends is checked again,
// whatever the schema said: the first violation rejects the whole call and nothing is repaired.
// Needs limits with maxSwipeMilliseconds of at least 120 and maxWaitMilliseconds of at least 0.
namespace AgentPhoneActionDecoder {

// Throws AgentPhoneActionValidationError.
AgentPhoneDecision decode(const AgentToolCall& call, const AgentRunLimits& limits);
AgentPhoneAction decodeAction(const AgentJSONValue& element, std::size_t index, const AgentRunLimits& limits);

void requireKeys(const AgentJSONValue::Object& members, const std::set<std::string>& required,
                 const std::set<std::string>& allowed, const std::string& context);
double coordinate(const AgentJSONValue* value, const std::string& name, std::size_t index);
std::int64_t integer(const AgentJSONValue* value, const std::string& name, std::size_t index);

}  // namespace AgentPhoneActionDecoder
}  // namespace tessaray
