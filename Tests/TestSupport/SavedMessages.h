#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaray::testing {

// The messages a viewer script saved in `file`, each after its 4-byte big-endian length.
std::vector<std::string> savedMessages(const std::filesystem::path& file);

}  // namespace tessaray::testing
