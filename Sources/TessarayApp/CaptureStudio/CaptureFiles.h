#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaray {

// Where screenshots and recordings go and what they are called: "Tessaray-" and the local date
// and time as yyyyMMdd-HHmmss, then the extension; a name that is taken gets "-2", "-3" and so on
// before the extension, so a file never replaces an earlier one.
namespace CaptureFiles {

// The user's desktop folder when it exists, else the temporary folder.
std::filesystem::path defaultFolder();

// "Tessaray-20260314-091502" for that moment in local time.
std::string stem(std::chrono::system_clock::time_point moment);

// Creates the first free name of `stem` plus `extension` (".png") in `folder`, empty, exclusively
// and without following a link there, and returns it. Throws std::filesystem::filesystem_error.
std::filesystem::path reserve(const std::filesystem::path& folder, const std::string& stem, std::string_view extension);

}  // namespace CaptureFiles
}  // namespace tessaray
