#pragma once

// Unicode text helpers of the foreground monitor and the app lookup. Texts are UTF-8; a byte
// that is not part of a well-formed sequence counts as one U+FFFD. "Characters" are code points.
// White space is Unicode's White_Space property.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaray_engine {

// Without white space at either end.
std::string trimmedText(std::string_view text);

std::size_t characterCount(std::string_view text);

// The first count characters (the whole text when it is shorter).
std::string characterPrefix(std::string_view text, std::size_t count);

// Full case folding.
std::string caseFolded(std::string_view text);

// The key two names or identifiers are compared by: compatibility composition (NFKC), case
// folding, and white-space runs collapsed to one blank, none at either end.
std::string normalisedKey(std::string_view text);

// The text as a quoted literal, the way people read identifiers in messages: between single
// quotes, or double quotes when it holds a single quote and no double quote; a backslash and the
// enclosing quote escaped with a backslash; tab, line feed and carriage return as \t \n \r, other
// characters that do not print as \xNN (up to U+00FF), \uNNNN or \UNNNNNNNN, in lower-case hex.
std::string quotedLiteral(std::string_view text);

}  // namespace tessaray_engine
