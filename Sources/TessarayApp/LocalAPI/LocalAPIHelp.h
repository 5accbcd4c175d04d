#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// The API's self-description at GET /v1 and its Markdown description at GET /v1/docs.
namespace LocalAPIHelp {

nlohmann::json helpPayload();

// Where docs/API.md is looked for, in order: two folders above the program, the user's
// Documents/Tessaray, then the program's own path and up to seven folders above it.
std::vector<std::filesystem::path> docsCandidates(const std::filesystem::path& program,
                                                  const std::optional<std::filesystem::path>& home);
// The first candidate that holds UTF-8 text, or the hint with the published address.
nlohmann::json docsPayload(const std::vector<std::filesystem::path>& candidates);
// The candidates of this process (the running program, $HOME).
std::vector<std::filesystem::path> processDocsCandidates();

}  // namespace LocalAPIHelp
}  // namespace tessaray
