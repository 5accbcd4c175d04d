/*
 * Builds property list trees from nested calls and turns the root into XML or binary bytes. Since
 * containers own their nodes, freeing the root frees the whole tree, so a root can be serialised
 * once and no node may be used afterwards.
 */
#pragma once

// Property lists for test replies, built with libplist. Every builder takes ownership of the
// nodes it is given; toXml and toBinary free the tree they serialise.

#include <plist/plist.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace tessaray::testing {

// Takes the text up to the first zero byte; bytes that may contain zeros belong in plistData(),
// which passes the length.
inline plist_t plistString(const std::string& value) { return plist_new_string(value.c_str()); }
inline plist_t plistInteger(std::uint64_t value) { return plist_new_uint(value); }
inline plist_t plistReal(double value) { return plist_new_real(value); }
inline plist_t plistData(const std::string& bytes) {
    return plist_new_data(bytes.data(), static_cast<std::uint64_t>(bytes.size()));
}

inline plist_t plistDictionary(std::initializer_list<std::pair<const char*, plist_t>> items) {
    plist_t dictionary = plist_new_dict();
    for (const auto& [key, value] : items) plist_dict_set_item(dictionary, key, value);
    return dictionary;
}

inline plist_t plistArray(std::initializer_list<plist_t> items) {
    plist_t array = plist_new_array();
    for (plist_t item : items) plist_array_append_item(array, item);
    return array;
}

inline std::string toXml(plist_t root) {
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    std::string result(text, length);
    plist_to_xml_free(text);
    plist_free(root);
    return result;
}

inline std::string toBinary(plist_t root) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    // Copied by length, since a binary list contains zero bytes, and before libplist's buffer is
    // freed.
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return result;
}

}  // namespace tessaray::testing
