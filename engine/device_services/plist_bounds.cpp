#include "plist_bounds.h"

#include <cstdint>
#include <vector>

namespace tessaray_engine::device_services {
namespace {

constexpr std::string_view binaryMagic = "bplist00";
constexpr std::size_t trailerBytes = 32;

// Every opening tag that does not close itself goes one level down and every closing tag one
// up, whatever the names: at least as deep as libplist nests. Comments, CDATA, declarations and
// processing instructions are stepped over.
bool xmlWithinBounds(std::string_view text) {
  int depth = 0;
  std::size_t objects = 0;
  std::size_t at = 0;
  const auto skipPast = [&](std::size_t from, std::string_view end) {
    const std::size_t found = text.find(end, from);
    if (found == std::string_view::npos) return false;
    at = found + end.size();
    return true;
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      if (!skipPast(at + 4, "-->")) return false;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skipPast(at + 9, "]]>")) return false;
      continue;
    }
    const std::size_t end = text.find('>', at + 1);
    if (end == std::string_view::npos) return false;
    if (rest.starts_with("</")) {
      if (depth > 0) --depth;
    } else if (!rest.starts_with("<?") && !rest.starts_with("<!")) {
      if (++objects > plistMaxObjects) return false;
      if (text[end - 1] != '/' && ++depth > plistMaxDepth) return false;
    }
    at = end + 1;
  }
  return true;
}

std::uint64_t bigEndian(std::string_view bytes, std::uint64_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Walks the object graph as libplist builds it (each reference anew), with a stack of its own
// instead of recursion, and stops at the bounds.
bool binaryWithinBounds(std::string_view bytes) {
  if (bytes.size() < binaryMagic.size() + trailerBytes) return false;
  const std::size_t trailer = bytes.size() - trailerBytes;
  const std::size_t offsetWidth = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::size_t referenceWidth = static_cast<unsigned char>(bytes[trailer + 7]);
  const std::uint64_t objectCount = bigEndian(bytes, trailer + 8, 8);
  const std::uint64_t topObject = bigEndian(bytes, trailer + 16, 8);
  const std::uint64_t offsetTable = bigEndian(bytes, trailer + 24, 8);
  if (offsetWidth < 1 || offsetWidth > 8 || referenceWidth < 1 || referenceWidth > 8) return false;
  if (topObject >= objectCount || offsetTable < binaryMagic.size() || offsetTable > trailer) return false;
  if (objectCount > (trailer - offsetTable) / offsetWidth) return false;

  struct Pending {
    std::uint64_t object;
    int depth;
  };
  std::vector<Pending> pending{{topObject, 1}};
  std::size_t built = 0;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.depth > plistMaxDepth || ++built > plistMaxObjects) return false;
    const std::uint64_t offset = bigEndian(bytes, offsetTable + next.object * offsetWidth, offsetWidth);
    if (offset < binaryMagic.size() || offset >= offsetTable) return false;
    const auto marker = static_cast<unsigned char>(bytes[offset]);
    const unsigned type = marker >> 4;
    // Arrays (0xA), sets (0xC) and dictionaries (0xD) hold references; the rest are leaves.
    if (type != 0xA && type != 0xC && type != 0xD) continue;
    std::uint64_t count = marker & 0x0F;
    std::uint64_t at = offset + 1;
    if (count == 0x0F) {
      if (at >= offsetTable) return false;
      const auto sizeMarker = static_cast<unsigned char>(bytes[at]);
      const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
      if ((sizeMarker >> 4) != 0x1 || width > 8 || at + 1 + width > offsetTable) return false;
      count = bigEndian(bytes, at + 1, width);
      at += 1 + width;
    }
    // A dictionary holds its keys' references and then its values'.
    const std::uint64_t room = (offsetTable - at) / referenceWidth;
    const std::uint64_t references = type == 0xD ? (count > room / 2 ? room + 1 : count * 2) : count;
    if (references > room || references > plistMaxObjects - built - pending.size()) return false;
    for (std::uint64_t i = 0; i < references; ++i) {
      const std::uint64_t object = bigEndian(bytes, at + i * referenceWidth, referenceWidth);
      if (object >= objectCount) return false;
      pending.push_back({object, next.depth + 1});
    }
  }
  return true;
}

}  // namespace

bool plistWithinBounds(std::string_view bytes) {
  if (bytes.starts_with(binaryMagic)) return binaryWithinBounds(bytes);
  return xmlWithinBounds(bytes);
}

}  // namespace tessaray_engine::device_services
