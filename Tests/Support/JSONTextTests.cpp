#include "Support/JSONText.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaray {
namespace {

using Kind = JSONText::ReadError::Kind;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Bytes from outside that the reader must refuse as a whole, with what it says of them.
TEST(JSONTextRead, RefusesWhatWouldReadAsSomethingElse) {
    struct Case {
        const char* name;
        std::string text;
        JSONText::DuplicateKeys duplicates;
        Kind kind;
        std::string key;
    };
    const Case cases[] = {
        {"NUL after a whole value", std::string("{\"a\":1}\0{\"a\":2}", 15), JSONText::DuplicateKeys::lastWins,
         Kind::syntax, ""},
        {"NUL inside a string", std::string("\"a\0b\"", 5), JSONText::DuplicateKeys::lastWins, Kind::syntax, ""},
        {"one level too deep", nested(JSONText::maxDepth + 1), JSONText::DuplicateKeys::lastWins, Kind::tooDeep, ""},
        {"a number no double holds", "{\"x\":1e400}", JSONText::DuplicateKeys::lastWins, Kind::numberOutOfRange, "x"},
        {"a repeated key", "{\"op\":\"wait\",\"op\":\"tap\"}", JSONText::DuplicateKeys::refuse, Kind::duplicateKey,
         "op"},
        {"a repeated key in an inner object", "{\"a\":{\"b\":1,\"b\":2}}", JSONText::DuplicateKeys::refuse,
         Kind::duplicateKey, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            JSONText::read(c.text, c.duplicates);
            ADD_FAILURE() << "read";
        } catch (const JSONText::ReadError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.key(), c.key);
        }
    }
}

TEST(JSONTextRead, ReadsWhatIsWithinItsBounds) {
    EXPECT_NO_THROW(JSONText::read(nested(JSONText::maxDepth)));
    // The same key in sibling objects is no repeat.
    EXPECT_EQ(JSONText::read("[{\"a\":1},{\"a\":2}]", JSONText::DuplicateKeys::refuse)[1]["a"], 2);
    // Without the refusal the last value wins, as JSON readers usually have it.
    EXPECT_EQ(JSONText::read("{\"a\":1,\"a\":2}")["a"], 2);
}

// What the reader builds is what the plain parser builds, for every kind of value and nesting.
TEST(JSONTextRead, BuildsTheSameValueAsThePlainParser) {
    const char* texts[] = {
        "null", "true", "-12", "18446744073709551615", "1.5e3", "\"caf\u00e9\"",
        "[]", "{}", "[[],[[]],{}]",
        "{\"b\":[1,{\"c\":null}],\"a\":{\"d\":[true,false]},\"e\":\"x\"}",
        "[{\"a\":[{},{\"b\":[[1],[2]]}]},3,\"s\"]",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JSONText::read(text), nlohmann::json::parse(text));
        EXPECT_EQ(JSONText::read(text, JSONText::DuplicateKeys::refuse), nlohmann::json::parse(text));
    }
}

TEST(JSONTextRead, SaysWhatIsWrongWithText) {
    struct Case {
        const char* text;
        Kind kind;
        std::string key;
    };
    const Case cases[] = {
        {"", Kind::syntax, ""},
        {"[1,]", Kind::syntax, ""},
        {"{\"a\":1} x", Kind::syntax, "a"},
        {"{\"x\": NaN}", Kind::syntax, "x"},
        {"[\"\xff\"]", Kind::syntax, ""},
        {"{\"a\":{\"b\":-1e999}}", Kind::numberOutOfRange, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            JSONText::read(c.text);
            ADD_FAILURE() << "read";
        } catch (const JSONText::ReadError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.key(), c.key);
            // nlohmann's tag is taken off the message.
            EXPECT_EQ(std::string(error.what()).find("[json.exception"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace tessaray
