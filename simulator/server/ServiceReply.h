#pragma once

#include <string_view>

#include "Json.h"

namespace phonesim {

// The replies of the service protocol (PROTOCOL.md, section 3), shared by every connection that
// speaks it.
Json errorReply(const Json& id, std::string_view code, std::string_view message);
Json okReply(const Json& id, Json result);
// A request id is a whole number from 0 to 2^53.
bool validRequestId(const Json& id);

}  // namespace phonesim
