#include "Platform/Defaults/UserDefaults.h"

#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace tessaray {
namespace {

using testing::TempDir;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    TempDir folder;
    std::filesystem::path file = folder.path() / "config" / "Tessaray" / "UserDefaults.json";
};

TEST_F(UserDefaultsTest, EveryKindSurvivesAReloadAsItsOwnKind) {
    const std::vector<std::pair<std::string, DefaultsValue>> cases = {
        {"integer", DefaultsValue(std::int64_t{1})},
        {"integer.big", DefaultsValue(std::int64_t{-9'000'000'000'000'000'000})},
        {"floating", DefaultsValue(1.0)},
        {"floating.fraction", DefaultsValue(0.1)},
        {"floating.infinite", DefaultsValue(-HUGE_VAL)},
        {"boolean", DefaultsValue(true)},
        {"string.one", DefaultsValue(std::string("1"))},
        {"string.true", DefaultsValue(std::string("true"))},
        {"string.unicode", DefaultsValue(std::string("Fran\xC3\xA7" "ais \xE2\x80\x94 \"quoted\""))},
        {"data", DefaultsValue(DefaultsData{0x00, 0xFF, 0x10, 0x80, 0x7F})},
        {"data.empty", DefaultsValue(DefaultsData{})},
    };
    {
        auto defaults = UserDefaults::persistent(file);
        for (const auto& [key, value] : cases) defaults->set(key, value);
    }
    auto reloaded = UserDefaults::persistent(file);
    for (const auto& [key, value] : cases) {
        const auto stored = reloaded->object(key);
        ASSERT_TRUE(stored) << key;
        EXPECT_EQ(stored->index(), value.index()) << key;
        EXPECT_EQ(*stored, value) << key;
    }
    // The typed readers answer only for their own kind.
    EXPECT_EQ(reloaded->integer("integer"), 1);
    EXPECT_FALSE(reloaded->boolean("integer"));
    EXPECT_FALSE(reloaded->integer("floating"));
    EXPECT_FALSE(reloaded->integer("string.one"));
    EXPECT_FALSE(reloaded->integer("boolean"));
    EXPECT_EQ(reloaded->string("string.one"), "1");
    EXPECT_EQ(reloaded->boolean("boolean"), true);
    EXPECT_FALSE(reloaded->object("missing"));
}

TEST_F(UserDefaultsTest, NaNIsKeptAcrossAReload) {
    UserDefaults::persistent(file)->setFloating("nan", std::nan(""));
    const auto value = UserDefaults::persistent(file)->floating("nan");
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
}

TEST_F(UserDefaultsTest, TheFileIsPrivateAndReplacedWhole) {
    auto defaults = UserDefaults::persistent(file);
    defaults->setString("a", "first");
    defaults->setString("a", "second");
    defaults->remove("a");
    defaults->setInteger("b", 2);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"UserDefaults.json"});
    const auto document = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(document["values"].size(), 1u);
    EXPECT_EQ(UserDefaults::persistent(file)->integer("b"), 2);
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsMovedAsideNotOverwritten) {
    const std::string cases[] = {"{not json", "[1, 2]", "{\"values\": 3}"};
    for (const auto& contents : cases) {
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, contents);
        auto defaults = UserDefaults::persistent(file);
        EXPECT_TRUE(defaults->snapshot().empty()) << contents;
        EXPECT_EQ(readFile(file.string() + ".corrupt"), contents);
        defaults->setBoolean("fresh", true);
        EXPECT_EQ(UserDefaults::persistent(file)->boolean("fresh"), true);
        std::filesystem::remove(file);
    }
}

TEST_F(UserDefaultsTest, UnreadableEntriesAreSkippedAndTheRestKept) {
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, R"({"version": 1, "values": {
        "good": {"integer": 7},
        "wrongKind": {"integer": "7"},
        "unknownKind": {"date": 1},
        "twoKinds": {"integer": 1, "string": "x"},
        "badData": {"data": "not base64!"},
        "tooBig": {"integer": 18446744073709551615}}})");
    auto defaults = UserDefaults::persistent(file);
    EXPECT_EQ(defaults->integer("good"), 7);
    EXPECT_EQ(defaults->snapshot().size(), 1u);
}

TEST_F(UserDefaultsTest, ObserversHearEveryChangeUntilRemoved) {
    auto defaults = UserDefaults::inMemory();
    std::vector<std::string> heard;
    const auto id = defaults->addObserver([&](const std::string& key) { heard.push_back(key); });
    defaults->setInteger("a", 1);
    defaults->setInteger("a", 1);
    defaults->remove("a");
    defaults->remove("never.set");
    defaults->removeObserver(id);
    defaults->setInteger("b", 2);
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "a", "a"}));
}

TEST_F(UserDefaultsTest, AnObserverMayReadTheStore) {
    auto defaults = UserDefaults::inMemory();
    std::optional<std::int64_t> seen;
    defaults->addObserver([&](const std::string& key) { seen = defaults->integer(key); });
    defaults->setInteger("a", 5);
    EXPECT_EQ(seen, 5);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLeaveTheLastStateOnDisk) {
    auto defaults = UserDefaults::persistent(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) defaults->setInteger("writer." + std::to_string(t), i);
        });
    for (auto& writer : writers) writer.join();
    auto reloaded = UserDefaults::persistent(file);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reloaded->integer("writer." + std::to_string(t)), 24);
}

TEST_F(UserDefaultsTest, InMemoryStoreWritesNoFile) {
    auto defaults = UserDefaults::inMemory();
    defaults->setString("k", "v");
    EXPECT_FALSE(defaults->file());
    EXPECT_EQ(defaults->string("k"), "v");
}

TEST_F(UserDefaultsTest, StandardFileFollowsXDGConfigHome) {
    testing::EnvironmentScope home;
    home.set("HOME", folder.path().string());
    {
        testing::EnvironmentScope xdg;
        xdg.set("XDG_CONFIG_HOME", "/elsewhere/config");
        EXPECT_EQ(UserDefaults::standardFilePath(), "/elsewhere/config/Tessaray/UserDefaults.json");
    }
    for (const auto& unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>("relative/config")}) {
        testing::EnvironmentScope xdg;
        xdg.set("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(UserDefaults::standardFilePath(), folder.path() / ".config" / "Tessaray" / "UserDefaults.json");
    }
}

TEST_F(UserDefaultsTest, TheStandardStoreCanBeReplaced) {
    auto replacement = UserDefaults::inMemory();
    UserDefaults::setStandard(replacement);
    EXPECT_EQ(UserDefaults::standard(), replacement);
    testing::EnvironmentScope xdg;
    xdg.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    UserDefaults::setStandard(nullptr);
    auto fromFile = UserDefaults::standard();
    EXPECT_EQ(fromFile->file(), file);
    UserDefaults::setStandard(nullptr);
}

}  // namespace
}  // namespace tessaray
