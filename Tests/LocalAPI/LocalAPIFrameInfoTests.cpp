/*
 * Checks the frame reply, which names a frame file and can carry its bytes as base64, and the help
 * and docs payloads. For frames, a fake provider stands in for the live picture: it notes the
 * width and format it was asked for and returns the path of a five-byte file. The tests follow one
 * request from query text to provider arguments to JSON, and then look at when a frame id is used
 * up. The docs tests first check the order in which paths are tried, then which of several files
 * wins.
 */
#include "TessarayApp/LocalAPI/LocalAPIFrameInfo.h"
#include "TessarayApp/LocalAPI/LocalAPIHelp.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tessaray {
namespace {

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// when the function returns. Parent folders are made first because opening a file in a missing
// folder fails.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class LocalAPIFrameInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(framePath, "hello");
        // The request is noted before haveFrame is looked at, so an entry in asked means the
        // provider was reached, even when it had no frame.
        slots.frameProvider = [this](std::int64_t width, const std::string& format) -> std::optional<std::string> {
            asked.emplace_back(width, format);
            if (!haveFrame) return std::nullopt;
            return framePath.string();
        };
    }

    // Must stay above framePath, whose initialiser calls folder.path(): members are built in the
    // order they are declared.
    testing::TempDir folder;
    std::filesystem::path framePath = folder.path() / "tessaray-live-frame.jpg";
    bool haveFrame = true;
    std::vector<std::pair<std::int64_t, std::string>> asked;
    LocalAPISlots slots;
    LocalAPIFrameInfo frames;
};

// One handler serves the whole table, so the ids run on from f1 to f8 across the rows.
TEST_F(LocalAPIFrameInfoTest, QueryTable) {
    struct Case {
        LocalAPIRequest::Query query;
        std::int64_t width;
        const char* format;
        const char* encoding;
        bool base64;
    };
    // A maxw that is no number, or too large for 64 bits, gives 720. A maxw that is present also
    // hides maxwidth, so "abc" with maxwidth 300 is still 720. Signs are read: "-4" reaches the
    // provider as -4 and "+0" as 0. The format keeps its case, while the encoding is lowercased,
    // with base64 written as b64. An unknown encoding is echoed back and adds no data.
    const Case cases[] = {
        {{}, 720, "jpg", "path", false},
        {{{"maxw", "abc"}, {"encoding", "BASE64"}}, 720, "jpg", "b64", true},
        {{{"maxw", "abc"}, {"maxwidth", "300"}}, 720, "jpg", "path", false},
        {{{"maxwidth", "300"}, {"format", "PNG"}}, 300, "PNG", "path", false},
        {{{"maxw", "-4"}, {"encoding", "B64"}}, -4, "jpg", "b64", true},
        {{{"maxw", "+0"}}, 0, "jpg", "path", false},
        {{{"maxw", "99999999999999999999"}}, 720, "jpg", "path", false},
        {{{"encoding", "Base-64"}}, 720, "jpg", "base-64", false},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // Cleared for each row, so the comparison below also proves that the provider was asked
        // exactly once.
        asked.clear();
        const auto reply = frames.handleFrame(c.query, slots);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::string>>{{c.width, c.format}}));
        EXPECT_EQ(reply.json["frameId"], std::string("f").append(std::to_string(++id)));
        EXPECT_EQ(reply.json["path"], framePath.string());
        EXPECT_EQ(reply.json["bytes"], 5);
        EXPECT_EQ(reply.json["maxW"], c.width);
        EXPECT_EQ(reply.json["format"], c.format);
        EXPECT_EQ(reply.json["encoding"], c.encoding);
        EXPECT_EQ(reply.json.contains("b64"), c.base64);
        if (c.base64) {
            // This is base64 for "hello", the five bytes that SetUp wrote.
            EXPECT_EQ(reply.json["b64"], "aGVsbG8=");
        }
        // The count catches stray keys: b64 is the one key that the base64 form adds to the usual
        // seven.
        EXPECT_EQ(reply.json.size(), c.base64 ? 8u : 7u);
    }
}

TEST_F(LocalAPIFrameInfoTest, AFormatOtherThanJPEGOrPNGIsRefusedBeforeAnyFrameIsWritten) {
    // An empty format is refused like an unknown one; the default jpg applies when the key is
    // absent.
    for (const char* format : {"gif", "webp", ""}) {
        SCOPED_TRACE(format);
        const auto reply = frames.handleFrame({{"format", format}}, slots);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json, nlohmann::json({{"ok", false}, {"error", "format must be jpg, jpeg or png"}}));
    }
    EXPECT_TRUE(asked.empty());
    // Getting f1 here shows that the three refusals above used up no id, and that the format check
    // ignores case.
    EXPECT_EQ(frames.handleFrame({{"format", "JPEG"}}, slots).json["frameId"], "f1");
}

TEST_F(LocalAPIFrameInfoTest, NoFrameTakesNoIdAndAFailedReadTakesOne) {
    EXPECT_EQ(frames.handleFrame({}, slots).json["frameId"], "f1");
    haveFrame = false;
    const auto none = frames.handleFrame({}, slots);
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.json, nlohmann::json({{"ok", false}, {"error", "no live frame"}}));
    haveFrame = true;
    EXPECT_EQ(frames.handleFrame({}, slots).json["frameId"], "f2");

    // The provider still returns the path although the file is gone. The base64 request has to
    // read it, so it fails with 500, but f3 is spent by then. The plain request needs just the
    // size, reports 0 bytes and gets f4.
    std::filesystem::remove(framePath);
    const auto gone = frames.handleFrame({{"encoding", "b64"}}, slots);
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.json, nlohmann::json({{"ok", false}, {"error", "frame read failed"}}));
    const auto unsized = frames.handleFrame({}, slots);
    EXPECT_EQ(unsized.json["frameId"], "f4");
    EXPECT_EQ(unsized.json["bytes"], 0);

    // Slots without a provider answer like a provider without a frame.
    LocalAPISlots empty;
    EXPECT_EQ(frames.handleFrame({}, empty).status, 503);
}

TEST(LocalAPIHelp, HelpPayloadHasExactlyItsKeys) {
    const auto help = LocalAPIHelp::helpPayload();
    std::vector<std::string> keys;
    for (const auto& [key, value] : help.items()) keys.push_back(key);
    // Sorted so that the check does not depend on the order in which the keys are listed.
    std::sort(keys.begin(), keys.end());
    // No command-line tool is advertised: the build has none.
    EXPECT_EQ(keys, (std::vector<std::string>{"api", "docs", "endpoints", "engine", "legacy", "namespaces", "ok", "version"}));
    EXPECT_EQ(help["docs"], "GET /v1/docs \xC2\xB7 docs/API.md");
    EXPECT_EQ(help["endpoints"], nlohmann::json({"GET  /v1/vision/frame", "POST /v1/control/*"}));
    EXPECT_EQ(help["namespaces"]["control"],
              "POST /v1/control/{tap,swipe,type,key,button,home,wait,spotlight,clear,open,do}");
    EXPECT_EQ(help["version"], 3);
}

TEST(LocalAPIHelp, DocsCandidatesWalkUpFromTheProgram) {
    // The folder two levels above the program comes first, then the one under the home folder,
    // then the walk from the program's own path up to the root. The walk meets /a/b again and the
    // repeat is kept. The deep path below has no home folder, so it gives one entry plus eight
    // from the walk, which makes nine.
    const auto candidates = LocalAPIHelp::docsCandidates("/a/b/c/Tessaray", std::filesystem::path("/home/u"));
    const std::vector<std::filesystem::path> expected = {
        "/a/b/docs/API.md",         "/home/u/Documents/Tessaray/docs/API.md",
        "/a/b/c/Tessaray/docs/API.md", "/a/b/c/docs/API.md",
        "/a/b/docs/API.md",         "/a/docs/API.md",
        "/docs/API.md",
    };
    EXPECT_EQ(candidates, expected);
    // Deep paths stop after eight folders of the walk.
    EXPECT_EQ(LocalAPIHelp::docsCandidates("/1/2/3/4/5/6/7/8/9/10/P", std::nullopt).size(), 9u);
}

TEST(LocalAPIHelp, DocsPayloadTakesTheFirstFileWithText) {
    testing::TempDir folder;
    const auto empty = folder.path() / "empty" / "docs" / "API.md";
    const auto binary = folder.path() / "binary" / "docs" / "API.md";
    const auto good = folder.path() / "good" / "docs" / "API.md";
    writeFile(empty, "");
    // These two bytes are not valid UTF-8, so the file is passed over like the empty and the
    // missing one.
    writeFile(binary, "\xFF\xFE");
    writeFile(good, "# Local API\n");
    const auto found = LocalAPIHelp::docsPayload({folder.path() / "missing", empty, binary, good});
    EXPECT_EQ(found, nlohmann::json({{"ok", true}, {"path", good.string()}, {"markdown", "# Local API\n"}}));

    // With no usable file the reply is still ok, and points to the docs with a hint and a URL.
    const auto hint = LocalAPIHelp::docsPayload({empty});
    EXPECT_EQ(hint["ok"], true);
    EXPECT_EQ(hint["hint"], "See docs/API.md in the Tessaray repo");
    EXPECT_TRUE(hint["url"].get<std::string>().ends_with("docs/API.md"));
}

}  // namespace
}  // namespace tessaray
