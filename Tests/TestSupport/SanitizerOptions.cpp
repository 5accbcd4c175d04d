/*
 * Hands this process's sanitizer options on to a test's children and finds the reports they leave.
 * Variables that are not set here are left out of both option lists. sanitizerOptionsReportingTo
 * and sanitizerReports must get the same folder, since the file name stem is all that links them.
 */
#include "TestSupport/SanitizerOptions.h"

#include "Support/Environment.h"

#include <fstream>
#include <sstream>

namespace tessaray::testing {

namespace {

constexpr const char* optionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
// The runtime adds ".<pid>" to the path it is given, so every child writes a file of its own.
constexpr std::string_view reportFileStem = "sanitizer-report";

}  // namespace

std::vector<std::string> sanitizerOptions() {
    std::vector<std::string> entries;
    for (const char* name : optionVariables) {
        if (const auto value = Environment::get(name)) entries.push_back(std::string(name) + "=" + *value);
    }
    return entries;
}

std::map<std::string, std::string> sanitizerOptionsReportingTo(const std::filesystem::path& folder) {
    const std::string logPath = (folder / std::string(reportFileStem)).string();
    std::map<std::string, std::string> options;
    for (const char* name : optionVariables) {
        // Options are joined by colons: "a=1" becomes "a=1:log_path=...", while an empty value
        // gets no leading colon.
        if (const auto value = Environment::get(name))
            options[name] = *value + (value->empty() ? "" : ":") + "log_path=" + logPath;
    }
    return options;
}

std::string sanitizerReports(const std::filesystem::path& folder) {
    std::string reports;
    std::error_code error;
    // With the error code a folder that cannot be opened gives an empty loop, and so an empty
    // result, rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.path().filename().string().starts_with(std::string(reportFileStem) + ".")) continue;
        std::ifstream file(entry.path());
        std::ostringstream text;
        text << file.rdbuf();
        // A clean exit may still leave the leak checker's list of the suppressions it used.
        if (!hasSanitizerReport(text.str())) continue;
        reports += entry.path().string() + ":\n" + text.str();
    }
    return reports;
}

bool hasSanitizerReport(std::string_view output) {
    // Other programs may print "SUMMARY: " too, so the same line must also hold "Sanitizer";
    // otherwise the search goes on one character later.
    for (std::size_t at = output.find("SUMMARY: "); at != std::string_view::npos; at = output.find("SUMMARY: ", at + 1)) {
        // On a last line without a newline the count is huge, and substr cuts it to the rest of
        // the output.
        const std::string_view line = output.substr(at, output.find('\n', at) - at);
        if (line.find("Sanitizer") != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace tessaray::testing
