/*
 * Builds engine failures through named factories, the constructor being private. The text is made
 * once, in the constructor, so what() can hand out a pointer into the stored string without
 * building anything.
 */
#include "TunnelError.h"

#include <charconv>

namespace tessaray {

namespace {

std::string describe(TunnelError::Kind kind, std::int32_t status) {
    switch (kind) {
    case TunnelError::Kind::exited: {
        // The longest 32-bit value, -2147483648, takes 11 characters, so the conversion fits.
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof(digits), status).ptr;
        return "engine exited (" + std::string(digits, end) + ")";
    }
    case TunnelError::Kind::missingEngine:
        return "TessarayEngine is missing from this app. Reinstall Tessaray or rebuild with ./tools/build_engine.sh";
    case TunnelError::Kind::timeout: return "tunnel status timeout";
    }
    return {};
}

}  // namespace

TunnelError::TunnelError(Kind kind, std::int32_t status)
    : kind_(kind), status_(status), description_(describe(kind, status)) {}

TunnelError TunnelError::exited(std::int32_t status) { return TunnelError(Kind::exited, status); }
// The status is fixed at 0, so two errors of this kind compare equal.
TunnelError TunnelError::missingEngine() { return TunnelError(Kind::missingEngine, 0); }
TunnelError TunnelError::timeout() { return TunnelError(Kind::timeout, 0); }

}  // namespace tessaray
