/*
 * Trims white space from either end of UTF-8 text and lower-cases ASCII letters. The Unicode trim
 * peels off one whole character at a time, and both directions share one test for white space.
 * Trimming copies nothing: the returned views point into the caller's bytes, which must outlive
 * them.
 */
#include "TextTrim.h"

namespace tessaray {

namespace {

// Byte length of the white-space character that `text` starts with, 0 if none.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = static_cast<unsigned char>(text[0]);
    // The range from tab to carriage return takes in vertical tab and form feed, which
    // trimASCIIWhitespace leaves in place.
    if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return 1;
    static constexpr std::string_view wide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (const auto space : wide)
        if (text.starts_with(space)) return space.size();
    // U+2000 to U+200A.
    if (text.size() >= 3 && text.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(text[2]) >= 0x80 &&
        static_cast<unsigned char>(text[2]) <= 0x8A)
        return 3;
    return 0;
}

std::size_t trailingSpace(std::string_view text) {
    // The match must fill the whole tail: for " a" the two-byte tail starts with a space but
    // yields 1, not 2, so nothing is trimmed.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (leadingSpace(text.substr(text.size() - length)) == length) return length;
    return 0;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    while (const auto n = leadingSpace(text)) text.remove_prefix(n);
    while (const auto n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

std::string_view trimASCIIWhitespace(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

}  // namespace tessaray
