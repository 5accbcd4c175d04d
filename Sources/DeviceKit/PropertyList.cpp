/*
 * Measures outside bytes for depth and object count, then has libplist build the tree and offers
 * typed reads of it. parse() picks the binary or the XML check by the leading bytes, and libplist
 * is called only once that check has passed. The PropertyList returned owns the whole tree, while
 * a Node is a bare handle into it that frees nothing. item(), string() and integer() check the
 * node's type first and answer none on a mismatch.
 */
#include "PropertyList.h"

#include <plist/plist.h>

#include <vector>

namespace tessaray {

namespace {

constexpr std::string_view binaryMagic = "bplist00";
constexpr std::size_t binaryTrailerBytes = 32;

// Element nesting of XML text: every opening tag that is not self-closing goes one level down,
// whatever its name, and every closing tag one level up. That counts at least as deep as libplist
// nests; comments, CDATA sections, declarations and processing instructions are stepped over.
bool xmlWithinBounds(std::string_view text) {
    int depth = 0;
    std::size_t objects = 0;
    std::size_t at = 0;
    // Moves `at` just past the next `end` at or after `from`; false when there is none, which
    // refuses the text as unterminated. Callers pass a `from` beyond the opening mark, so that its
    // own characters cannot count as part of the closing one.
    const auto skipTo = [&](std::size_t from, std::string_view end) {
        const std::size_t found = text.find(end, from);
        if (found == std::string_view::npos) return false;
        at = found + end.size();
        return true;
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            if (!skipTo(at + 4, "-->")) return false;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (!skipTo(at + 9, "]]>")) return false;
            continue;
        }
        const std::size_t end = text.find('>', at + 1);
        if (end == std::string_view::npos) return false;
        if (rest.starts_with("</")) {
            // Stops at zero, so surplus closing tags cannot build up credit that hides deeper
            // nesting later in the text.
            if (depth > 0) --depth;
        } else if (!rest.starts_with("<?") && !rest.starts_with("<!")) {
            if (++objects > PropertyList::maxObjects) return false;
            // "<array><array/></array>" counts two objects but reaches only depth 1, as the inner
            // tag closes itself.
            if (text[end - 1] != '/' && ++depth > PropertyList::maxDepth) return false;
        }
        at = end + 1;
    }
    return true;
}

// Reads `width` bytes with the most significant first: 01 02 gives 1 * 256 + 2 = 258. It checks
// nothing, so callers must keep at + width within the bytes and width at 8 or less.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Walks the object graph of a binary property list as libplist would build it (each reference
// builds its object anew), without recursion, and gives up at the bounds. Anything that is not
// laid out as a binary property list is refused; libplist would refuse it too.
bool binaryWithinBounds(std::string_view bytes) {
    // At least 8 + 32 = 40 bytes, which also keeps the subtraction below from wrapping.
    if (bytes.size() < binaryMagic.size() + binaryTrailerBytes) return false;
    const std::size_t trailer = bytes.size() - binaryTrailerBytes;
    const std::size_t offsetWidth = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::size_t referenceWidth = static_cast<unsigned char>(bytes[trailer + 7]);
    const std::uint64_t objectCount = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t topObject = bigEndian(bytes, trailer + 16, 8);
    const std::uint64_t offsetTable = bigEndian(bytes, trailer + 24, 8);
    if (offsetWidth < 1 || offsetWidth > 8 || referenceWidth < 1 || referenceWidth > 8) return false;
    if (topObject >= objectCount || offsetTable < binaryMagic.size() || offsetTable > trailer) return false;
    // Dividing avoids the overflow that objectCount * offsetWidth could have. With 100 bytes
    // between table and trailer and offsets of 2 bytes, 50 objects fit. Once this holds, the table
    // entry of each index below objectCount can be read.
    if (objectCount > (trailer - offsetTable) / offsetWidth) return false;

    struct Pending {
        std::uint64_t object;
        int depth;
    };
    // Objects still to visit, with their depth; the top object is at depth 1. An explicit stack
    // keeps deep input off the call stack.
    std::vector<Pending> pending{{topObject, 1}};
    std::size_t built = 0;
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        // No visited set is kept: an object referenced twice counts twice, and a list that
        // contains itself goes deeper on each round until maxDepth refuses it.
        if (next.depth > PropertyList::maxDepth || ++built > PropertyList::maxObjects) return false;
        const std::uint64_t offset = bigEndian(bytes, offsetTable + next.object * offsetWidth, offsetWidth);
        // Objects must lie between the magic and the offset table, so the marker read next is in
        // bounds.
        if (offset < binaryMagic.size() || offset >= offsetTable) return false;
        const auto marker = static_cast<unsigned char>(bytes[offset]);
        const unsigned type = marker >> 4;
        // Arrays, sets and dictionaries hold references; every other object is a leaf.
        if (type != 0xA && type != 0xC && type != 0xD) continue;
        std::uint64_t count = marker & 0x0F;
        std::uint64_t at = offset + 1;
        // A low half of 0x0F means the count follows as an integer object. For AF 11 01 00 the
        // size marker 11 gives a width of 2, the count is 256, and the references start 4 bytes
        // after the object's offset.
        if (count == 0x0F) {
            if (at >= offsetTable) return false;
            const auto sizeMarker = static_cast<unsigned char>(bytes[at]);
            const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
            if ((sizeMarker >> 4) != 0x1 || width > 8 || at + 1 + width > offsetTable) return false;
            count = bigEndian(bytes, at + 1, width);
            at += 1 + width;
        }
        const std::uint64_t room = (offsetTable - at) / referenceWidth;
        // A dictionary has a key and a value reference per entry. The count is compared with half
        // the room before doubling, as doubling a huge one could wrap to a small number; room + 1
        // is then refused below. With room for 10, a count of 5 gives 10 and passes, while 6 gives
        // 11 and fails.
        const std::uint64_t references = type == 0xD ? (count > room / 2 ? room + 1 : count * 2) : count;
        // Keeps built + pending.size() at or below maxObjects, so this subtraction cannot wrap and
        // the stack's growth is bounded before anything is pushed.
        if (references > room || references > PropertyList::maxObjects - built - pending.size()) return false;
        for (std::uint64_t i = 0; i < references; ++i) {
            const std::uint64_t object = bigEndian(bytes, at + i * referenceWidth, referenceWidth);
            // Keeps the offset table lookup in bounds when this object is popped.
            if (object >= objectCount) return false;
            pending.push_back({object, next.depth + 1});
        }
    }
    return true;
}

plist_t node(void* handle) { return static_cast<plist_t>(handle); }

}  // namespace

void PropertyList::Free::operator()(void* root) const { plist_free(node(root)); }

std::optional<PropertyList> PropertyList::parse(std::string_view bytes) {
    // libplist reads a length of 32 bits and takes "bplist00" for binary, anything else for XML.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    const bool binary = bytes.starts_with(binaryMagic);
    if (!(binary ? binaryWithinBounds(bytes) : xmlWithinBounds(bytes))) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // Success is judged by the root alone: it starts as null and stays so when libplist builds no
    // tree.
    if (!root) return std::nullopt;
    return PropertyList(root);
}

bool PropertyList::Node::isDictionary() const { return plist_get_node_type(node(node_)) == PLIST_DICT; }

bool PropertyList::Node::isArray() const { return plist_get_node_type(node(node_)) == PLIST_ARRAY; }

std::size_t PropertyList::Node::count() const { return isArray() ? plist_array_get_size(node(node_)) : 0; }

PropertyList::Node PropertyList::Node::element(std::size_t index) const {
    return Node(plist_array_get_item(node(node_), static_cast<std::uint32_t>(index)));
}

std::optional<PropertyList::Node> PropertyList::Node::item(const char* key) const {
    if (!isDictionary()) return std::nullopt;
    // The dictionary keeps ownership of the value, so the Node must not outlive the PropertyList.
    plist_t value = plist_dict_get_item(node(node_), key);
    if (!value) return std::nullopt;
    return Node(value);
}

std::optional<std::string> PropertyList::Node::string() const {
    if (plist_get_node_type(node(node_)) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node(node_), &length);
    if (!text) return std::nullopt;
    // Copies by length, so the result does not depend on the tree's lifetime or stop at a zero
    // byte.
    return std::string(text, length);
}

std::optional<std::uint64_t> PropertyList::Node::integer() const {
    if (plist_get_node_type(node(node_)) != PLIST_UINT) return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node(node_), &value);
    return value;
}

}  // namespace tessaray
