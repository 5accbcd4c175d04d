#include "EchoedText.h"

namespace phonesim {

std::string echoed(std::string_view text) {
  if (text.size() <= maxEchoedBytes) return std::string(text);
  std::size_t end = maxEchoedBytes;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace phonesim
