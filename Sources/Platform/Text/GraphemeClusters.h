#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaray {

// User-perceived characters (extended grapheme clusters) of UTF-8 text. An ill-formed sequence
// (a stray byte, or the valid start of a cut-off sequence) reads as one U+FFFD, which takes the
// marks that follow it like any character; every result is a byte-exact prefix of the text.
namespace GraphemeClusters {

// The first cluster, or the empty string for empty text.
std::string first(std::string_view text);
std::size_t count(std::string_view text);
// The longest prefix of at most `maxClusters` clusters; never splits a cluster.
std::string cut(std::string_view text, std::size_t maxClusters);

}  // namespace GraphemeClusters
}  // namespace tessaray
