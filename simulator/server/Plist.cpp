/*
 * Builds, reads and serialises property lists through libplist's C functions, each Plist holding
 * one root node that its destructor frees. A tree starts from parse or a factory function and
 * grows as set or append hands a child's node to its parent. Lookups and the two serialisers copy
 * what they return, so the results outlive the tree.
 */
#include "Plist.h"

#include <cstdlib>
#include <limits>

namespace phonesim {

Plist::~Plist() {
  if (node_) plist_free(node_);
}

// The source is left with a null node, so only one of the two destructors frees the tree.
Plist::Plist(Plist&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }

Plist& Plist::operator=(Plist&& other) noexcept {
  if (this != &other) {
    if (node_) plist_free(node_);
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

bool Plist::isBinary(std::string_view bytes) { return bytes.substr(0, 8) == "bplist00"; }

Plist Plist::parse(std::string_view bytes) {
  // libplist takes a 32-bit length, so a larger size is refused before the cast below could cut it
  // short: 4294967297 would become 1.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  plist_t node = nullptr;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  if (isBinary(bytes)) {
    plist_from_bin(bytes.data(), length, &node);
  } else {
    plist_from_xml(bytes.data(), length, &node);
  }
  return Plist(node);
}

Plist Plist::dictionary() { return Plist(plist_new_dict()); }
Plist Plist::array() { return Plist(plist_new_array()); }
Plist Plist::string(std::string_view value) { return Plist(plist_new_string(std::string(value).c_str())); }
Plist Plist::integer(std::uint64_t value) { return Plist(plist_new_uint(value)); }
Plist Plist::data(std::string_view bytes) { return Plist(plist_new_data(bytes.data(), bytes.size())); }

bool Plist::isDictionary() const { return node_ && plist_get_node_type(node_) == PLIST_DICT; }

std::optional<std::string> Plist::stringValue(const char* key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t item = plist_dict_get_item(node_, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  // The pointer belongs to the node, so the text is copied and not freed here.
  const char* text = plist_get_string_ptr(item, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

std::optional<std::uint64_t> Plist::integerValue(const char* key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t item = plist_dict_get_item(node_, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

void Plist::set(const char* key, Plist child) {
  plist_dict_set_item(node_, key, child.node_);
  // The dictionary now owns the node; without this the child's destructor would free it while the
  // tree still points to it.
  child.node_ = nullptr;
}

void Plist::append(Plist child) {
  plist_array_append_item(node_, child.node_);
  child.node_ = nullptr;
}

std::string Plist::toXml() const {
  char* text = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node_, &text, &length);
  std::string out(text ? text : "", text ? length : 0);
  if (text) plist_to_xml_free(text);
  return out;
}

std::string Plist::toBinary() const {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node_, &bytes, &length);
  std::string out(bytes ? bytes : "", bytes ? length : 0);
  if (bytes) plist_to_bin_free(bytes);
  return out;
}

}  // namespace phonesim
