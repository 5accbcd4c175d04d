#include "GraphemeClusters.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tessaray {

namespace {

// One character break iterator for the process; a break iterator keeps its position, so it
// serves one caller at a time.
class ClusterBreaker {
public:
    static ClusterBreaker& shared() {
        static ClusterBreaker breaker;
        return breaker;
    }

    // Byte length of the prefix that holds `limit` clusters, or all of the text if it has fewer;
    // `found` receives the number of clusters in that prefix.
    std::size_t prefixLength(std::string_view text, std::size_t limit, std::size_t& found) {
        found = 0;
        if (text.empty() || limit == 0) return 0;
        if (!iterator_ || text.size() > static_cast<std::size_t>(INT32_MAX)) return scalarPrefixLength(text, limit, found);
        std::lock_guard lock(mutex_);
        UErrorCode status = U_ZERO_ERROR;
        UText utf8 = UTEXT_INITIALIZER;
        utext_openUTF8(&utf8, text.data(), static_cast<std::int64_t>(text.size()), &status);
        iterator_->setText(&utf8, status);
        utext_close(&utf8);
        if (U_FAILURE(status)) return scalarPrefixLength(text, limit, found);
        // With UTF-8 text the iterator's offsets are byte offsets.
        std::int32_t end = iterator_->first();
        while (found < limit) {
            const std::int32_t next = iterator_->next();
            if (next == icu::BreakIterator::DONE) break;
            end = next;
            ++found;
        }
        return static_cast<std::size_t>(end);
    }

private:
    ClusterBreaker() {
        UErrorCode status = U_ZERO_ERROR;
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator_.reset();
    }

    // Without ICU's break data every scalar stands alone.
    static std::size_t scalarPrefixLength(std::string_view text, std::size_t limit, std::size_t& found) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const std::size_t length = text.size();
        std::size_t index = 0;
        while (index < length && found < limit) {
            std::size_t next = index + 1;
            while (next < length && (bytes[next] & 0xC0) == 0x80 && next - index < 4) ++next;
            index = next;
            ++found;
        }
        return index;
    }

    std::mutex mutex_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

}  // namespace

std::string GraphemeClusters::first(std::string_view text) {
    if (text.empty()) return {};
    // Two ASCII characters always have a boundary between them, except carriage return and
    // line feed; typed text is mostly ASCII.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        if (text.size() == 1) return std::string(text);
        const auto second = static_cast<unsigned char>(text[1]);
        if (second < 0x80 && !(lead == '\r' && second == '\n')) return std::string(text.substr(0, 1));
    }
    std::size_t found = 0;
    return std::string(text.substr(0, ClusterBreaker::shared().prefixLength(text, 1, found)));
}

std::size_t GraphemeClusters::count(std::string_view text) {
    std::size_t found = 0;
    ClusterBreaker::shared().prefixLength(text, SIZE_MAX, found);
    return found;
}

std::string GraphemeClusters::cut(std::string_view text, std::size_t maxClusters) {
    std::size_t found = 0;
    return std::string(text.substr(0, ClusterBreaker::shared().prefixLength(text, maxClusters, found)));
}

}  // namespace tessaray
