#pragma once

#include <string>

namespace tessaray {

// The standard reason phrase of an HTTP status ("Internal Server Error" for 500); for a code
// without one, the phrase of its class ("Server Error" for 599), else "Unknown Status".
std::string httpReasonPhrase(long status);

}  // namespace tessaray
