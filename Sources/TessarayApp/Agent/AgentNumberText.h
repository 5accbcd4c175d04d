#pragma once

#include <cstdint>
#include <string>

namespace tessaray {

// Numbers in the agent's texts, written the same way whatever the process locale.
namespace AgentNumberText {

// As printf's "%.Nf": fixed notation, `precision` decimals, a negative zero keeps its sign.
std::string fixed(double value, int precision);
// As printf's "%+.Nf": a plus sign before a value that is not negative.
std::string signedFixed(double value, int precision);
std::string integer(std::int64_t value);

}  // namespace AgentNumberText
}  // namespace tessaray
