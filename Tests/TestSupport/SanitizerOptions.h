#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray::testing {

// "NAME=value" for each sanitizer option variable set in this process: a sanitizer build of a
// program that a test starts with an explicit environment needs the same options as the test.
std::vector<std::string> sanitizerOptions();

// The same options, each telling the sanitizers to write their reports to files in `folder`
// instead of standard error, for children whose output a test does not keep (or that the program
// under test starts itself); sanitizerReports(folder) reads them back.
std::map<std::string, std::string> sanitizerOptionsReportingTo(const std::filesystem::path& folder);
// Every report written in `folder` by sanitizerOptionsReportingTo's children, one after another;
// empty when there is none.
std::string sanitizerReports(const std::filesystem::path& folder);

// Whether a program's output holds a sanitizer's report: each ends with its "SUMMARY:" line.
bool hasSanitizerReport(std::string_view output);

}  // namespace tessaray::testing
