/*
 * Trims, counts, cuts, folds and quotes UTF-8 text by code point. trimmedText and characterPrefix
 * walk the text with forEachCharacter and return slices of the original, so malformed bytes inside
 * a slice stay as they came. Folding and keys go through ICU's UTF-16 strings and back instead,
 * where malformed bytes turn into U+FFFD. quotedLiteral walks the text too, but builds its result
 * character by character.
 */
#include "unicode_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

#include "text_format.h"

namespace tessaray_engine {
namespace {

// Calls visit(codePoint, start, end) for each character, with its byte range.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    const std::int32_t start = index;
    UChar32 character = 0;
    // Moves index past the character; a malformed sequence gives U+FFFD, with the bytes it was
    // read from as its range.
    U8_NEXT_OR_FFFD(bytes, index, length, character);
    if (!visit(character, static_cast<std::size_t>(start), static_cast<std::size_t>(index))) return;
  }
}

bool isWhiteSpace(UChar32 character) { return u_isUWhiteSpace(character) != 0; }

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU owns the instance, so it is handed out by reference and must not be deleted.
const icu::Normalizer2& nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU has no NFKC normaliser");
  return *instance;
}

// Characters that print, as people read them in a message: everything but controls, format
// characters, surrogates, private use, unassigned code points and separators, except the blank.
bool prints(UChar32 character) {
  // The blank is itself a U_SPACE_SEPARATOR, so it has to be let through before the switch.
  if (character == ' ') return true;
  switch (u_charType(character)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

}  // namespace

std::string trimmedText(std::string_view text) {
  // first == text.size() means that no character other than white space has come yet. For " ab "
  // first becomes 1 and last 3; a text of white space alone leaves last at 0 and gives an empty
  // result.
  std::size_t first = text.size();
  std::size_t last = 0;
  forEachCharacter(text, [&](UChar32 character, std::size_t start, std::size_t end) {
    if (!isWhiteSpace(character)) {
      if (first == text.size()) first = start;
      last = end;
    }
    return true;
  });
  return first < last ? std::string(text.substr(first, last - first)) : std::string();
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  forEachCharacter(text, [&](UChar32, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string characterPrefix(std::string_view text, std::size_t count) {
  std::size_t taken = 0;
  std::size_t length = 0;
  forEachCharacter(text, [&](UChar32, std::size_t, std::size_t end) {
    // Tested before a character is taken, so a count of 0 gives an empty prefix, and the cut falls
    // on a character's end.
    if (taken == count) return false;
    ++taken;
    length = end;
    return true;
  });
  return std::string(text.substr(0, length));
}

std::string caseFolded(std::string_view text) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return utf8(folded);
}

std::string normalisedKey(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString composed = nfkc().normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKC normalisation failed");
  // Folding comes after NFKC because normalising can produce capitals: a full-width A becomes a
  // plain A, and only then a.
  composed.foldCase(U_FOLD_CASE_DEFAULT);

  icu::UnicodeString collapsed;
  bool pendingBlank = false;
  const std::int32_t length = composed.length();
  for (std::int32_t index = 0; index < length;) {
    const UChar32 character = composed.char32At(index);
    index += U16_LENGTH(character);
    if (isWhiteSpace(character)) {
      // A run is only noted here and written as one blank before the next character, so leading
      // and trailing runs vanish: "  A  B " gives "a b".
      pendingBlank = !collapsed.isEmpty();
      continue;
    }
    if (pendingBlank) collapsed.append(static_cast<UChar>(' '));
    pendingBlank = false;
    collapsed.append(character);
  }
  return utf8(collapsed);
}

std::string quotedLiteral(std::string_view text) {
  const bool hasSingle = text.find('\'') != std::string_view::npos;
  const bool hasDouble = text.find('"') != std::string_view::npos;
  // The text it's goes between double quotes and needs no escape; one with both kinds stays
  // between single quotes, its single ones escaped.
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, quote);
  forEachCharacter(text, [&](UChar32 character, std::size_t start, std::size_t end) {
    if (character == '\\' || character == quote) {
      out.push_back('\\');
      out.push_back(static_cast<char>(character));
    } else if (character == '\t') {
      out += "\\t";
    } else if (character == '\n') {
      out += "\\n";
    } else if (character == '\r') {
      out += "\\r";
    } else if (prints(character)) {
      if (character == 0xFFFD) {
        // A well-formed U+FFFD keeps its bytes; a malformed sequence is written as one.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(start, end - start));
      }
    } else if (character <= 0xFF) {
      out += "\\x";
      appendHex(out, static_cast<std::uint32_t>(character), 2);
    } else if (character <= 0xFFFF) {
      out += "\\u";
      appendHex(out, static_cast<std::uint32_t>(character), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<std::uint32_t>(character), 8);
    }
    return true;
  });
  out.push_back(quote);
  return out;
}

}  // namespace tessaray_engine
