#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// A property list read from outside bytes (XML or binary, as the bytes say) through libplist.
//
// libplist recurses once per level of nesting while it parses and again while it frees, and builds
// a binary list's object once for every reference to it. Bytes that nest deeper than maxDepth or
// would build more than maxObjects objects are therefore refused before libplist sees them: a
// few megabytes of either would overflow the stack or exhaust memory.
class PropertyList {
public:
    static constexpr int maxDepth = 32;
    static constexpr std::size_t maxObjects = 1 << 20;

    // A place in the tree; valid while its PropertyList lives.
    class Node {
    public:
        bool isDictionary() const;
        bool isArray() const;
        // The number of elements of an array; 0 for anything else.
        std::size_t count() const;
        // Element `index` (below count()) of an array.
        Node element(std::size_t index) const;
        // The value under `key` of a dictionary; none when absent or not a dictionary.
        std::optional<Node> item(const char* key) const;
        // The value of a string node; none for another type.
        std::optional<std::string> string() const;
        // The value of an integer node (negative integers read as their 64-bit pattern); none for
        // another type.
        std::optional<std::uint64_t> integer() const;

    private:
        friend class PropertyList;
        explicit Node(void* node) : node_(node) {}
        void* node_;
    };

    // None when the bytes are not a property list or exceed the bounds above.
    static std::optional<PropertyList> parse(std::string_view bytes);

    Node root() const { return Node(root_.get()); }

private:
    struct Free {
        void operator()(void* node) const;
    };

    explicit PropertyList(void* root) : root_(root) {}
    std::unique_ptr<void, Free> root_;
};

}  // namespace tessaray
