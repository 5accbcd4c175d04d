/*
 * Checks that text is well-formed UTF-8, converts it to ICU's UTF-16 string, transforms it there
 * and converts the result back. Three of the transforms share lazily built transliterators, each
 * locked only while ICU works on the text; normalisation and case folding take no lock of this
 * code's own. A failed step gives nullopt, which callers can tell from the empty string that empty
 * text yields.
 */
#include "TextTransforms.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tessaray {

namespace {

// ICU would quietly put U+FFFD in place of an invalid sequence; a transform refuses such text.
std::optional<icu::UnicodeString> decode(std::string_view text) {
    // ICU counts in signed 32 bits, so the size is checked before the cast below could wrap it.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // U8_NEXT advances the index itself and sets a negative scalar for an ill-formed sequence: in
    // the bytes 41 C3, "A" passes and the cut-off C3 gives nullopt.
    for (std::int32_t index = 0; index < length;) {
        UChar32 scalar;
        U8_NEXT(bytes, index, length, scalar);
        if (scalar < 0) return std::nullopt;
    }
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

std::string encode(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

class SharedTransliterator {
public:
    explicit SharedTransliterator(const char* id) {
        UErrorCode status = U_ZERO_ERROR;
        transliterator_.reset(icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id), UTRANS_FORWARD, status));
        // A null pointer marks the failure for apply(). The instances are function-local statics,
        // so a failed build is not tried again in this process.
        if (U_FAILURE(status)) transliterator_.reset();
    }

    std::optional<std::string> apply(std::string_view text) {
        if (!transliterator_) return std::nullopt;
        auto unicode = decode(text);
        if (!unicode) return std::nullopt;
        {
            // Decoding and encoding touch only this call's own strings, so they stay outside the
            // lock.
            std::lock_guard lock(mutex_);
            transliterator_->transliterate(*unicode);
        }
        return encode(*unicode);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<icu::Transliterator> transliterator_;
};

SharedTransliterator& diacriticsRemover() {
    // NFD comes first because the filter sees only separate marks: "é" splits into "e" and U+0301,
    // and the mark goes. NFC then rejoins what NFD split and the filter kept, such as Hangul
    // syllables.
    static SharedTransliterator transliterator("NFD; [:Mn:] Remove; NFC");
    return transliterator;
}

SharedTransliterator& latinTransliterator() {
    static SharedTransliterator transliterator("Any-Latin");
    return transliterator;
}

SharedTransliterator& combiningMarkRemover() {
    // Unlike [:Mn:], this set also takes spacing marks such as U+0903.
    static SharedTransliterator transliterator("NFD; [:M:] Remove; NFC");
    return transliterator;
}

}  // namespace

std::optional<std::string> TextTransforms::stripDiacritics(std::string_view text) {
    return diacriticsRemover().apply(text);
}

std::optional<std::string> TextTransforms::toLatin(std::string_view text) {
    return latinTransliterator().apply(text);
}

std::optional<std::string> TextTransforms::stripCombiningMarks(std::string_view text) {
    return combiningMarkRemover().apply(text);
}

namespace {

// The normaliser instances are shared, immutable and safe on every thread. ICU makes each once
// under a lock of its own, which ThreadSanitizer cannot see in the uninstrumented library; taking
// it once into a static of ours makes that hand-over visible, so threads that first normalise
// at the same time are not reported.
template <const icu::Normalizer2* (*instance)(UErrorCode&)>
const icu::Normalizer2* sharedNormalizer() {
    // Each getter instantiates the template separately and so has a static of its own. ICU owns
    // the instance, so it is never deleted here; a null result is kept and makes normalize()
    // return nullopt.
    static const icu::Normalizer2* const normalizer = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* made = instance(status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return normalizer;
}

std::optional<std::string> normalize(std::string_view text, const icu::Normalizer2* normalizer) {
    if (!normalizer) return std::nullopt;
    const auto unicode = decode(text);
    if (!unicode) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer->normalize(*unicode, status);
    if (U_FAILURE(status)) return std::nullopt;
    return encode(normalized);
}

}  // namespace

std::optional<std::string> TextTransforms::nfc(std::string_view text) {
    return normalize(text, sharedNormalizer<&icu::Normalizer2::getNFCInstance>());
}

std::optional<std::string> TextTransforms::nfkc(std::string_view text) {
    return normalize(text, sharedNormalizer<&icu::Normalizer2::getNFKCInstance>());
}

std::optional<std::string> TextTransforms::caseFold(std::string_view text) {
    auto unicode = decode(text);
    if (!unicode) return std::nullopt;
    // Folds in place and may lengthen the text: "ß" becomes "ss". The default option maps "I" to
    // "i", without the Turkic dotless form.
    unicode->foldCase(U_FOLD_CASE_DEFAULT);
    return encode(*unicode);
}

}  // namespace tessaray
