#pragma once

#include <string_view>

namespace phonesim {

// One line on standard error, "PhoneSimulator: " first, written with a single write so that
// lines of concurrent processes do not interleave.
void writeDiagnostic(std::string_view message);

}  // namespace phonesim
