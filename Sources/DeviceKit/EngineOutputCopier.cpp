/*
 * Forwards chunks of output to a sink, cutting each one at the last complete UTF-8 character. The
 * unfinished tail waits in held_ and is put in front of the next chunk.
 */
#include "EngineOutputCopier.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tessaray {

namespace {

void writeToStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        // An interrupted write is retried; any other failure drops the rest of the text silently.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The allowed range of the second byte depends on the lead byte; later bytes take 0x80 to 0xBF. A
// length of 0 marks an invalid lead.
struct SequenceRule {
    std::size_t length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

// Well-formed UTF-8 by its lead byte: no overlong forms, no surrogates, nothing above U+10FFFF.
SequenceRule ruleFor(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

EngineOutputCopier::EngineOutputCopier() : sink_(writeToStandardError) {}

EngineOutputCopier::EngineOutputCopier(Sink sink) : sink_(std::move(sink)) {}

std::size_t EngineOutputCopier::wholeTextLength(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        const SequenceRule rule = ruleFor(lead);
        if (rule.length == 0) return std::string_view::npos;
        for (std::size_t k = 1; k < rule.length; ++k) {
            // The bytes present so far fit, so this is a cut-off character, not an error: "a"
            // followed by 0xC3 gives 1.
            if (at + k == bytes.size()) return at;
            const auto next = static_cast<unsigned char>(bytes[at + k]);
            const unsigned char low = k == 1 ? rule.secondLow : 0x80;
            const unsigned char high = k == 1 ? rule.secondHigh : 0xBF;
            if (next < low || next > high) return std::string_view::npos;
        }
        at += rule.length;
    }
    return at;
}

void EngineOutputCopier::copy(std::string_view chunk) {
    // Emptying held_ first means the early return below also discards the old tail.
    std::string text = std::exchange(held_, {});
    text.append(chunk);
    const std::size_t whole = wholeTextLength(text);
    if (whole == std::string_view::npos) return;
    held_ = text.substr(whole);
    text.resize(whole);
    if (!text.empty()) sink_(text);
}

}  // namespace tessaray
