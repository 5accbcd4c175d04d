#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// ICU-backed transforms of UTF-8 text. Each transliterator is built once per process, on first
// use, and guarded by a lock of its own, since an ICU transliterator must not serve two threads
// at once. A transform gives nothing when its transliterator cannot be built or when the text is
// not valid UTF-8.
namespace TextTransforms {

// Canonical decomposition, nonspacing marks removed, recomposition ("NFD; [:Mn:] Remove; NFC").
std::optional<std::string> stripDiacritics(std::string_view text);
// Every script that has a Latin transliteration, to Latin ("Any-Latin").
std::optional<std::string> toLatin(std::string_view text);
// Every combining mark removed, spacing and enclosing ones too ("NFD; [:M:] Remove; NFC").
std::optional<std::string> stripCombiningMarks(std::string_view text);
// Canonical decomposition followed by canonical composition ("e" and U+0301 become "é").
std::optional<std::string> nfc(std::string_view text);
// Compatibility decomposition followed by canonical composition.
std::optional<std::string> nfkc(std::string_view text);
// Full Unicode case folding (for caseless comparison, not for display).
std::optional<std::string> caseFold(std::string_view text);

}  // namespace TextTransforms
}  // namespace tessaray
