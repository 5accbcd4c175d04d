#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// A 128-bit universally unique identifier; its text is the canonical 8-4-4-4-12 hexadecimal form.
class UUID {
public:
    // A random (version 4) identifier from the kernel's random source.
    static UUID random();
    // The canonical form in either letter case; none for anything else.
    static std::optional<UUID> parse(std::string_view text);

    std::string uppercaseString() const;
    std::string lowercaseString() const;

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tessaray
