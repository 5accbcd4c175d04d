#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace phonesim {

// Owns one libplist node (the root of a tree) and frees it.
class Plist {
 public:
  Plist() = default;
  explicit Plist(plist_t node) : node_(node) {}
  ~Plist();
  Plist(Plist&& other) noexcept;
  Plist& operator=(Plist&& other) noexcept;
  Plist(const Plist&) = delete;
  Plist& operator=(const Plist&) = delete;

  // XML or binary, as the bytes say; empty on any parse failure. The caller bounds the size.
  static Plist parse(std::string_view bytes);
  static bool isBinary(std::string_view bytes);

  static Plist dictionary();
  static Plist array();
  static Plist string(std::string_view value);
  static Plist integer(std::uint64_t value);
  static Plist data(std::string_view bytes);

  explicit operator bool() const { return node_ != nullptr; }
  plist_t get() const { return node_; }
  bool isDictionary() const;

  // Lookups on a dictionary; nullopt when the key is absent or of another type.
  std::optional<std::string> stringValue(const char* key) const;
  std::optional<std::uint64_t> integerValue(const char* key) const;

  // Building: the child is moved into this dictionary or array.
  void set(const char* key, Plist child);
  void append(Plist child);

  std::string toXml() const;
  std::string toBinary() const;

 private:
  plist_t node_ = nullptr;
};

}  // namespace phonesim
