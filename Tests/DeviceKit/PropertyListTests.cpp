/*
 * Checks that property lists are read in XML and binary form, and that hostile ones are refused
 * before they cost stack or memory. Well-formed input is built as a libplist tree and serialised
 * both ways. Input that libplist would not write, such as reference cycles and false counts, is
 * assembled byte by byte with binaryList() and arrayOf(). A last test damages good replies at
 * random and walks whatever still parses.
 */
#include "DeviceKit/PropertyList.h"
#include "TestPlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// Builds from the innermost array outwards, each new array taking over the previous one, and
// returns the outermost. With levels 1 the loop does not run and the result is a single empty
// array.
plist_t nestedArrays(int levels) {
    plist_t node = plist_new_array();
    for (int i = 1; i < levels; ++i) {
        plist_t outer = plist_new_array();
        plist_array_append_item(outer, node);
        node = outer;
    }
    return node;
}

// Puts the highest byte first: bigEndian(258, 4) gives 00 00 01 02.
std::string bigEndian(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

// A binary property list written by hand: `objects` laid out in order, 4-byte offsets and
// references, object 0 at the top.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string bytes = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(bytes.size());
        bytes += object;
    }
    // The offset table starts right after the last object. The 8 bytes of the magic count too, so
    // object 0 is at offset 8.
    const std::uint64_t table = bytes.size();
    for (auto offset : offsets) bytes += bigEndian(offset, 4);
    // The trailer is 32 bytes: 6 zeros, the two width bytes (4 for offsets, 4 for references),
    // then the object count, the top object's index and the table's offset in 8 bytes each.
    bytes +=
        std::string(6, '\0') + '\x04' + '\x04' + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return bytes;
}

// An array object of references to `refs`.
std::string arrayOf(const std::vector<std::uint32_t>& refs) {
    // The low four bits hold the count, and 15 there means that a separate count follows, so this
    // form works for up to 14 references. arrayOf({1, 1}) gives A2 00000001 00000001, 9 bytes.
    std::string object(1, static_cast<char>(0xA0 | refs.size()));
    for (auto ref : refs) object += bigEndian(ref, 4);
    return object;
}

TEST(PropertyListTest, ReadsBothForms) {
    using namespace testing;
    // A function rather than one tree, so that each form is written from a tree of its own.
    const auto build = [] {
        return plistDictionary({{"Name", plistString("phone")},
                                {"Count", plistInteger(3)},
                                {"List", plistArray({plistString("a"), plistInteger(1)})}});
    };
    for (const std::string& bytes : {toXml(build()), toBinary(build())}) {
        const auto list = PropertyList::parse(bytes);
        ASSERT_TRUE(list);
        const auto root = list->root();
        ASSERT_TRUE(root.isDictionary());
        EXPECT_EQ(root.item("Name")->string(), "phone");
        EXPECT_EQ(root.item("Count")->integer(), 3u);
        // Asking for the wrong type, a missing key or a key of something that is no dictionary
        // gives an empty result, not a failure.
        EXPECT_FALSE(root.item("Count")->string());
        EXPECT_FALSE(root.item("Missing"));
        const auto items = root.item("List");
        ASSERT_TRUE(items && items->isArray());
        ASSERT_EQ(items->count(), 2u);
        EXPECT_EQ(items->element(0).string(), "a");
        EXPECT_FALSE(items->element(0).item("x"));
        EXPECT_EQ(items->element(1).integer(), 1u);
    }
}

TEST(PropertyListTest, NestingBound) {
    using namespace testing;
    // The XML form counts its <plist> element as a level too.
    for (int levels : {10, PropertyList::maxDepth - 1}) {
        EXPECT_TRUE(PropertyList::parse(toXml(nestedArrays(levels)))) << levels;
        EXPECT_TRUE(PropertyList::parse(toBinary(nestedArrays(levels)))) << levels;
    }
    // Exactly maxDepth arrays are left out because the two forms differ there: the XML one is a
    // level deeper through its <plist> element.
    for (int levels : {PropertyList::maxDepth + 1, 5000}) {
        EXPECT_FALSE(PropertyList::parse(toXml(nestedArrays(levels)))) << levels;
        EXPECT_FALSE(PropertyList::parse(toBinary(nestedArrays(levels)))) << levels;
    }
    // Deep enough to overflow libplist's stack: refused before it parses.
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 1'000'000; ++i) xml += "<array>";
    EXPECT_FALSE(PropertyList::parse(xml));
    std::vector<std::string> chain;
    // Each array refers to the next, which nests 200,001 levels although every object is only a
    // few bytes long.
    for (std::uint32_t i = 0; i < 200'000; ++i) chain.push_back(arrayOf({i + 1}));
    chain.push_back(arrayOf({}));
    EXPECT_FALSE(PropertyList::parse(binaryList(chain)));
}

TEST(PropertyListTest, XmlMarkupThatDoesNotNest) {
    // Self-closing elements, comments and CDATA add no level however many there are.
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><array>";
    // Each round adds two elements, the <true/> and the <string>, hence 200 after 100 rounds. The
    // tags inside the comment and the CDATA are text; counted as openings they would add three
    // levels a round that nothing closes.
    for (int i = 0; i < 100; ++i) xml += "<true/><!-- <array> --><string><![CDATA[<array><dict>]]></string>";
    xml += "</array></plist>";
    const auto list = PropertyList::parse(xml);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->root().count(), 200u);
    EXPECT_FALSE(PropertyList::parse("<plist><array><!-- never closed"));
}

TEST(PropertyListTest, BinaryReferenceTricks) {
    // 40 objects, each an array holding the next one twice: 2^40 objects once built.
    std::vector<std::string> doubling;
    // Object i refers twice to object i + 1, so the levels double while the file stays below 1 KB.
    // A limit on file size or depth would not catch this; the expanded size has to be counted.
    for (std::uint32_t i = 0; i < 40; ++i) doubling.push_back(arrayOf({i + 1, i + 1}));
    doubling.push_back(arrayOf({}));
    EXPECT_FALSE(PropertyList::parse(binaryList(doubling)));
    // Shared but small: an array of 14 references to an array of 14 references to one string.
    std::vector<std::string> wide{arrayOf(std::vector<std::uint32_t>(14, 1))};
    // Expanded, this is 14 × 14 = 196 strings, so sharing an object is not in itself a reason to
    // refuse a list.
    wide.push_back(arrayOf(std::vector<std::uint32_t>(14, 2)));
    wide.push_back("\x51x");
    EXPECT_TRUE(PropertyList::parse(binaryList(wide)));
    // An array that contains itself.
    EXPECT_FALSE(PropertyList::parse(binaryList({arrayOf({0})})));
    // References and offsets past the end.
    EXPECT_FALSE(PropertyList::parse(binaryList({arrayOf({7})})));
    std::string badOffset = binaryList({arrayOf({})});
    // The 4-byte offset of the single object sits just before the 32-byte trailer. Changing its
    // top byte turns offset 8 into 0x7F000008, far past the end.
    badOffset[badOffset.size() - 32 - 4] = '\x7F';
    EXPECT_FALSE(PropertyList::parse(badOffset));
    // A count that claims more references than the bytes hold.
    EXPECT_FALSE(PropertyList::parse(binaryList({std::string("\xAF\x13") + bigEndian(UINT64_MAX / 2, 8)})));
    // A dictionary has a key and a value reference for each entry. With a count of 2^63 the
    // doubled number wraps to 0 in 64 bits, so a bounds check made after multiplying would let it
    // through.
    EXPECT_FALSE(PropertyList::parse(binaryList({std::string("\xDF\x13") + bigEndian(UINT64_MAX / 2 + 1, 8)})));
}

TEST(PropertyListTest, MutatedRepliesNeverCrash) {
    using namespace testing;
    const auto reply = [] {
        return plistDictionary(
            {{"DeviceList",
              plistArray({plistDictionary(
                  {{"DeviceID", plistInteger(1)},
                   {"Properties", plistDictionary({{"ConnectionType", plistString("USB")},
                                                   {"SerialNumber", plistString("00008110-0000000000000001")},
                                                   {"NetworkAddress", plistData(std::string(16, '\x1C'))},
                                                   {"LocationID", plistInteger(0x14200000)}})}})})}});
    };
    // The fixed seed makes each run produce the same mutations, so a crash can be repeated.
    std::mt19937 random(20240611);
    for (const std::string& original : {toXml(reply()), toBinary(reply())}) {
        for (int round = 0; round < 3000; ++round) {
            std::string bytes = original;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = random() % bytes.size();
                switch (random() % 3) {
                case 0: bytes[at] = static_cast<char>(random()); break;
                case 1: bytes.erase(at, 1 + random() % 8); break;
                default: bytes.insert(at, 1, static_cast<char>(random())); break;
                }
                // Erasing can remove the last byte, and the next edit takes a remainder by the
                // size, which must not be zero.
                if (bytes.empty()) bytes.push_back('x');
            }
            // Either outcome of the parse is accepted; the test is that neither parsing nor
            // walking the result crashes.
            if (const auto list = PropertyList::parse(bytes)) {
                // Whatever came out can be walked.
                const auto devices = list->root().item("DeviceList");
                for (std::size_t i = 0; devices && i < devices->count(); ++i) devices->element(i).item("Properties");
            }
        }
    }
}

}  // namespace
}  // namespace tessaray
