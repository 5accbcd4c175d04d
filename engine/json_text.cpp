/*
 * Turns an ordered_json tree into one line of ASCII text. jsonText starts with an empty string and
 * append walks the tree depth first, adding to that same string as it goes, so the output order is
 * the visiting order. Strings and object keys share one escaping path that decodes UTF-8 by hand
 * and writes what is not printable ASCII as UTF-16 escapes. Floating numbers take their digits
 * from std::to_chars and are then laid out again by floatText. No state outlives a call.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "text_format.h"

namespace tessaray_engine {
namespace {

// Takes one UTF-16 unit, at most 0xFFFF; larger code points must be split by appendCodePoint
// first.
void appendEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  appendHex(out, unit, 4);
}

// Code points from 0x10000 up become a surrogate pair. For U+1F600 the offset is 0xF600: its upper
// bits give 0xD800 + 0x3D = 0xD83D, its low ten bits 0xDC00 + 0x200 = 0xDE00.
void appendCodePoint(std::string& out, std::uint32_t codePoint) {
  if (codePoint >= 0x10000) {
    const std::uint32_t offset = codePoint - 0x10000;
    appendEscape(out, 0xD800 + (offset >> 10));
    appendEscape(out, 0xDC00 + (offset & 0x3FF));
  } else {
    appendEscape(out, codePoint);
  }
}

// Length of the well-formed UTF-8 sequence at the start of text and its code point, or 0 when
// the bytes there are not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view text, std::uint32_t& codePoint) {
  // Unsigned, because a plain char may be signed and bytes from 0x80 up would then fail the range
  // tests below. The text must not be empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  // Leads 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only values beyond
  // U+10FFFF, so both fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte alone does not show: E0 80 AF decodes to 0x2F, below the minimum
  // 0x800 for three bytes.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = decodeUtf8(text, codePoint);
    // Skips a single byte, so decoding resumes at the next one; a sequence cut short after E2 82
    // gives two replacement escapes.
    if (length == 0) {
      appendEscape(out, 0xFFFD);
      text.remove_prefix(1);
    } else {
      appendCodePoint(out, codePoint);
      text.remove_prefix(length);
    }
  }
  out.push_back('"');
}

void append(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        appendString(out, key);
        out += ": ";
        append(out, member);
      }
      out.push_back('}');
      return;
    }
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::string: appendString(out, value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += integerText(value.get<std::int64_t>()); return;
    // Printed as 64-bit unsigned, so values above the signed maximum keep their digits; the
    // longest has 20, which fits the buffer.
    case Type::number_unsigned: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case Type::number_float: out += floatText(value.get<double>()); return;
    case Type::null:
    case Type::binary:
    case Type::discarded: out += "null"; return;
  }
}

}  // namespace

std::string floatText(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back to value, as d.ddde±XX.
  char scientific[64];
  const auto end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  std::string out;
  // The sign is written first so that digits holds digits alone; negative zero comes out as -0.0.
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += integerText(magnitude);
    return out;
  }
  // 1.2e-04 has digits 12 and exponent -4: three zeros follow the point, giving 0.00012.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // Number of digits before the point. 1.2345e+03 gives 4, so 1234.5; 1e+02 gives 3, so the single
  // digit is padded to 100.0.
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
  }
  return out;
}

std::string jsonText(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace tessaray_engine
