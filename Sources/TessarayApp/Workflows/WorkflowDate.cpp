/*
 * Writes time points as UTC text and checks text of the same form by fixed character positions.
 * The check settles length and separators first, so the digit parsing and month lookup after it
 * stay within bounds.
 */
#include "WorkflowDate.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace tessaray::WorkflowDate {

namespace {

// Does no bounds check: the caller ensures `at + count` lies within `text`. A sign or space gives
// nullopt, so "07" yields 7 but "+7" fails.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t index = at; index < at + count; ++index) {
        const char c = text[index];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool inRange(const std::optional<int>& value, int low, int high) { return value && *value >= low && *value <= high; }

// `month` must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string formatUTC(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[96];
    // The widths are minimums; six ints of 11 characters, six separators and the terminator take
    // 73 bytes at most.
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

bool isValid(std::string_view text) {
    // 2026-12-16T01:02:03 is 19 characters; then Z, or a sign and HH:MM.
    if (text.size() != 20 && text.size() != 25) return false;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    // The order matters: the month's range is proven before daysInMonth uses it. Year 0000 passes.
    if (!year || !inRange(month, 1, 12) || !day || *day < 1 || *day > daysInMonth(*year, *month)) return false;
    // Second 60 is refused, so a leap second is not valid.
    if (!inRange(digits(text, 11, 2), 0, 23) || !inRange(digits(text, 14, 2), 0, 59) ||
        !inRange(digits(text, 17, 2), 0, 59))
        return false;
    if (text.size() == 20) return text[19] == 'Z';
    if (text[19] != '+' && text[19] != '-') return false;
    // Offsets run up to 23:59 either way, and "-00:00" passes.
    return text[22] == ':' && inRange(digits(text, 20, 2), 0, 23) && inRange(digits(text, 23, 2), 0, 59);
}

}  // namespace tessaray::WorkflowDate
