/*
 * Checks the settings store from the outside: most tests open a persistent store on a path in a
 * temporary folder, change it, then open another store on that path and compare what it reads. The
 * reopening matters, since the store that took a change could answer from memory alone. Tests of
 * damaged, oversized or leftover files write them by hand before the opening, and capture stderr
 * where a message, or its absence, is part of the contract. In-memory stores serve the tests that
 * need no disk. The last two tests touch process-wide state, the environment and the standard
 * store.
 */
#include "Platform/Defaults/UserDefaults.h"

#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace tessaray {
namespace {

using testing::TempDir;

// Binary mode keeps the bytes as they are. A missing file reads as an empty string, so a
// comparison fails on its contents and nothing is thrown.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the bytes are written before a
// store opens the path. It creates no folders and reports no failure, which is why tests that
// start with a handmade file call create_directories first.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    TempDir folder;
    // Must stay below `folder`, which its initializer uses. The store has to create both
    // subfolders itself. The tail matches the standard path under an XDG_CONFIG_HOME of
    // folder/config, and the last test relies on that.
    std::filesystem::path file = folder.path() / "config" / "Tessaray" / "UserDefaults.json";
};

TEST_F(UserDefaultsTest, EveryKindSurvivesAReloadAsItsOwnKind) {
    // The values are chosen to be confused with each other if the kind were lost: 1, 1.0, true,
    // "1" and "true". Infinity has no JSON number, and the data holds bytes that are not valid
    // text. The unicode literal is split after \xA7 because the following "a" would otherwise be
    // read as another hex digit.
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
        // The inner block releases this store before the file is opened again.
        auto defaults = UserDefaults::persistent(file);
        for (const auto& [key, value] : cases) defaults->set(key, value);
    }
    auto reloaded = UserDefaults::persistent(file);
    for (const auto& [key, value] : cases) {
        const auto stored = reloaded->object(key);
        // An assertion, not an expectation, because the next lines dereference the result.
        ASSERT_TRUE(stored) << key;
        EXPECT_EQ(stored->index(), value.index()) << key;
        EXPECT_EQ(*stored, value) << key;
    }
    // The typed readers answer only for their own kind.
    EXPECT_EQ(reloaded->integer("integer"), 1);
    EXPECT_FALSE(reloaded->boolean("integer"));
    // The stored 1.0 equals 1, yet it is not converted: a reader of the wrong kind gets nothing.
    EXPECT_FALSE(reloaded->integer("floating"));
    EXPECT_FALSE(reloaded->integer("string.one"));
    EXPECT_FALSE(reloaded->integer("boolean"));
    EXPECT_EQ(reloaded->string("string.one"), "1");
    EXPECT_EQ(reloaded->boolean("boolean"), true);
    EXPECT_FALSE(reloaded->object("missing"));
}

// NaN is unequal to itself, so it cannot sit in the table above, where EXPECT_EQ would fail even
// after a perfect reload.
TEST_F(UserDefaultsTest, NaNIsKeptAcrossAReload) {
    UserDefaults::persistent(file)->setFloating("nan", std::nan(""));
    const auto value = UserDefaults::persistent(file)->floating("nan");
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
}

TEST_F(UserDefaultsTest, TheFileIsPrivateAndReplacedWhole) {
    // Four saves in a row, one of them a removal, give a leftover temporary or stale entry the
    // chance to show below.
    auto defaults = UserDefaults::persistent(file);
    defaults->setString("a", "first");
    defaults->setString("a", "second");
    defaults->remove("a");
    defaults->setInteger("b", 2);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode. 0600 lets the owner alone read and write; the
    // folder needs 0700 because entering it takes the execute bit.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"UserDefaults.json"});
    const auto document = nlohmann::json::parse(readFile(file));
    // Only "b" is left: the removal took "a" out of the file, not just out of memory.
    EXPECT_EQ(document["values"].size(), 1u);
    EXPECT_EQ(UserDefaults::persistent(file)->integer("b"), 2);
}

// A file the store will not read is the user's still: it is kept, never overwritten, and the
// store starts with defaults, saying so once.
TEST_F(UserDefaultsTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsWithDefaults) {
    struct Case {
        const char* what;
        std::string contents;
        // The part of the message between the path and the semicolon.
        std::string why;
    };
    const std::string valid = R"({"version": 1, "values": {"kept": {"integer": 7}}})";
    // The 100000 brackets are never closed, so that text is broken JSON as well, but the depth is
    // what must be reported. The next case is well formed with 200 levels inside one value, so
    // depth alone condemns it. The last is a valid document padded with spaces, refused for its
    // size only.
    const Case cases[] = {
        {"not JSON", "{not json", "is not a defaults file"},
        {"not an object", "[1, 2]", "is not a defaults file"},
        {"values that are no object", R"({"values": 3})", "is not a defaults file"},
        {"nested too deeply", std::string(100000, '['), "is nested too deeply"},
        {"deep inside a value", R"({"version": 1, "values": {"a": )" + std::string(200, '[') + std::string(200, ']') + "}}",
         "is nested too deeply"},
        {"too large", valid + std::string(UserDefaults::maxFileBytes, ' '), "is too large"},
    };
    std::filesystem::create_directories(file.parent_path());
    const std::string aside = file.string() + ".corrupt";
    // Each round writes its bad file over the good one the previous round saved.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.contents);
        ::testing::internal::CaptureStderr();
        auto defaults = UserDefaults::persistent(file);
        EXPECT_TRUE(defaults->snapshot().empty());
        defaults->setBoolean("fresh", true);
        // The second change is there to show that neither opening nor repeated saving prints the
        // message again: the captured text must equal one single line.
        defaults->setBoolean("fresher", true);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "UserDefaults: " + file.string() + " " + c.why + "; moved to " + aside + ", starting with defaults\n");
        EXPECT_EQ(readFile(aside), c.contents);
        const auto reloaded = UserDefaults::persistent(file);
        EXPECT_EQ(reloaded->boolean("fresh"), true);
        EXPECT_EQ(reloaded->boolean("fresher"), true);
        // Frees the name for the next round, whose file would otherwise go to a numbered one.
        std::filesystem::remove(aside);
    }
    // A second unreadable file does not replace the first one kept.
    writeFile(aside, "first");
    // Plain text is no JSON, so this file is set aside too. The first kept copy has no number and
    // the next one ends in ".2".
    writeFile(file, "second");
    UserDefaults::persistent(file)->setBoolean("fresh", true);
    EXPECT_EQ(readFile(aside), "first");
    EXPECT_EQ(readFile(aside + ".2"), "second");
}

TEST_F(UserDefaultsTest, AnUnreadableFileWithNoFreeNameStaysAndIsNeverWritten) {
    std::filesystem::create_directories(file.parent_path());
    // Takes every name the store may use: ".corrupt" for copy 1, then ".corrupt.2" and so on up to
    // keptCopies.
    for (int copy = 1; copy <= UserDefaults::keptCopies; ++copy)
        writeFile(file.string() + ".corrupt" + (copy > 1 ? "." + std::to_string(copy) : ""), "earlier");
    writeFile(file, "{not json");
    ::testing::internal::CaptureStderr();
    auto defaults = UserDefaults::persistent(file);
    // Made while stderr is still captured, so the single message expected below also shows that a
    // change which is not saved adds no complaint of its own.
    defaults->setBoolean("fresh", true);
    EXPECT_EQ(defaults->boolean("fresh"), true) << "the change lasts for the run";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "UserDefaults: " + file.string() +
                  " is not a defaults file; kept as it is, starting with defaults, and changes are not saved in this run\n");
    EXPECT_EQ(readFile(file), "{not json");
    EXPECT_EQ(readFile(file.string() + ".corrupt"), "earlier");
}

// Every file the store writes is one it reads back: a change that would take the file past the
// bound is refused, and the store, its file and the next start are as before the change.
TEST_F(UserDefaultsTest, AChangeThatWouldOutgrowTheFileIsRefusedAndNothingIsLost) {
    // 0.4 of the bound each once in base64: two fit, three do not.
    const DefaultsData half(UserDefaults::maxFileBytes * 3 / 10, 0x5A);
    struct Case {
        const char* what;
        std::function<void(UserDefaults&)> change;
    };
    // With the bound at 1 MiB, 1048576 bytes, `half` is 314572 bytes and 419432 characters in
    // base64. Two take 838864 and fit; a third makes 1258296. Doubling "first" gives 838860, which
    // with "second" comes to 1258292. The string fills the bound by itself before its quotes and
    // key are counted.
    const Case cases[] = {
        {"a new key", [&](UserDefaults& d) { d.setData("third", half); }},
        {"a value that grows", [&](UserDefaults& d) { d.setData("first", DefaultsData(half.size() * 2, 1)); }},
        {"a long string", [&](UserDefaults& d) { d.setString("text", std::string(UserDefaults::maxFileBytes, 'x')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a file, so the sizes worked out above hold for it.
        std::filesystem::remove_all(file.parent_path());
        auto defaults = UserDefaults::persistent(file);
        defaults->setData("first", half);
        defaults->setData("second", half);
        defaults->setBoolean("small", true);
        const std::string before = readFile(file);
        // The premise of the test: the state before the change has to fit, or the refusal would
        // prove nothing.
        ASSERT_LE(before.size(), UserDefaults::maxFileBytes);
        const auto snapshot = defaults->snapshot();
        int heard = 0;
        // Registered after the three setup changes, so the count covers the refused change alone.
        defaults->addObserver([&](const std::string&) { ++heard; });
        try {
            c.change(*defaults);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << "the change was taken";
        } catch (const UserDefaultsError& error) {
            EXPECT_EQ(error.kind(), UserDefaultsError::Kind::tooLarge);
            EXPECT_EQ(error.description(), "Settings not saved: the settings file would grow past 1 MiB.");
        }
        EXPECT_EQ(heard, 0);
        // Memory and disk are checked separately: a store that changed its values before finding
        // the file too big would pass one check and fail the other.
        EXPECT_EQ(defaults->snapshot(), snapshot);
        EXPECT_EQ(readFile(file), before);
        // Small changes still go through, and the next start reads everything.
        defaults->setInteger("after", 1);
        ::testing::internal::CaptureStderr();
        const auto reloaded = UserDefaults::persistent(file);
        // Silence here means the file was accepted, since setting one aside prints a message.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(reloaded->data("first"), half);
        EXPECT_EQ(reloaded->integer("after"), 1);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
    }
}

// Many small entries near the bound: written with indentation they would pass it, and the next
// start would put the whole file aside.
TEST_F(UserDefaultsTest, AFileOfManySmallEntriesNearTheBoundIsReadBackAfterASave) {
    std::filesystem::create_directories(file.parent_path());
    nlohmann::json values = nlohmann::json::object();
    // Counts the compact size of each entry, where the 4 stands for two quotes, a colon and a
    // comma: "key.0" is 5, {"integer":0} is 13, so 22 bytes. Stopping at nine tenths leaves room
    // for the outer object and one more key.
    for (std::size_t i = 0, size = 0; size < UserDefaults::maxFileBytes * 9 / 10; ++i) {
        const std::string key = "key." + std::to_string(i);
        values[key] = {{"integer", i}};
        size += key.size() + values[key].dump().size() + 4;
    }
    // dump() without an argument writes no whitespace, so the starting file is within the bound.
    writeFile(file, nlohmann::json{{"version", 1}, {"values", values}}.dump());
    // Makes the store rewrite the whole file in its own format; the next opening then judges the
    // size of that.
    UserDefaults::persistent(file)->setBoolean("one.more", true);
    ::testing::internal::CaptureStderr();
    const auto reloaded = UserDefaults::persistent(file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reloaded->snapshot().size(), values.size() + 1);
    EXPECT_EQ(reloaded->boolean("one.more"), true);
}

// A write killed between its temporary and its rename leaves the temporary behind; the next start
// removes such leftovers, and only those.
TEST_F(UserDefaultsTest, TemporariesOfKilledWritesAreRemovedAtStart) {
    const auto folder = file.parent_path();
    std::filesystem::create_directories(folder);
    writeFile(file, R"({"version": 1, "values": {"kept": {"integer": 7}}})");
    // The pattern that is removed: ".atomic-" and exactly eight letters or digits.
    const std::vector<std::string> leftovers = {".atomic-AbCd1234", ".atomic-zzzzzzzz"};
    // Near misses: five characters, ten characters, eight with an underscore, and an unrelated
    // name.
    const std::vector<std::string> others = {".atomic-short", ".atomic-toolong123", ".atomic-ab_d1234", "notes.txt"};
    for (const auto& name : leftovers) writeFile(folder / name, "partial");
    for (const auto& name : others) writeFile(folder / name, "mine");
    // The folder and the link have fitting names, but only regular files may be removed. The link
    // points to notes.txt, whose contents are checked too.
    std::filesystem::create_directory(folder / ".atomic-Folder12");
    std::filesystem::create_symlink(folder / "notes.txt", folder / ".atomic-Linked12");

    // Opening the store does the removal; the settings beside the leftovers still load.
    EXPECT_EQ(UserDefaults::persistent(file)->integer("kept"), 7);
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : others) EXPECT_EQ(readFile(folder / name), "mine") << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".atomic-Folder12"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / ".atomic-Linked12"));
}

// Two programs on one settings folder: each save puts its own changes onto what the file holds.
TEST_F(UserDefaultsTest, TwoStoresOnOneFileKeepEachOthersChanges) {
    // Both are opened before either writes, so neither has loaded the other's keys. A save that
    // wrote only its own memory would drop them.
    auto first = UserDefaults::persistent(file);
    auto second = UserDefaults::persistent(file);
    first->setString("first", "1");
    second->setString("second", "2");
    first->setInteger("shared", 1);
    second->setInteger("shared", 2);
    first->setString("gone", "soon");
    first->remove("gone");
    auto reloaded = UserDefaults::persistent(file);
    EXPECT_EQ(reloaded->string("first"), "1");
    EXPECT_EQ(reloaded->string("second"), "2");
    EXPECT_EQ(reloaded->integer("shared"), 2) << "the later change of a key wins";
    EXPECT_FALSE(reloaded->object("gone"));

    // At the same time, from threads of their own.
    std::vector<std::thread> writers;
    // The threads hold raw pointers, which is fine because both stores outlive the joins below.
    for (const auto& [defaults, key] : {std::pair(first.get(), "writer.1"), std::pair(second.get(), "writer.2")})
        writers.emplace_back([defaults, key] {
            for (int i = 0; i < 25; ++i) defaults->setInteger(key, i);
        });
    for (auto& writer : writers) writer.join();
    reloaded = UserDefaults::persistent(file);
    // The loop counts from 0 to 24, so 24 is the last value written.
    EXPECT_EQ(reloaded->integer("writer.1"), 24);
    EXPECT_EQ(reloaded->integer("writer.2"), 24);
    EXPECT_EQ(reloaded->string("second"), "2");
}

// An update is made on what the file holds when it is written: two programs that count on one key
// lose none of each other's counts, and each sees the total after its own update.
TEST_F(UserDefaultsTest, UpdatesOfTwoStoresOnOneFileLoseNoneOfEachOthersChanges) {
    auto first = UserDefaults::persistent(file);
    auto second = UserDefaults::persistent(file);
    first->setString("other", "kept");
    const auto count = [](UserDefaults& defaults) {
        // The function receives the current values of the listed keys and returns the ones to
        // store. Reading with integer() and then calling setInteger() would leave a gap in which
        // the other store's count gets lost.
        defaults.update({"count"}, [](const UserDefaults::Values& current) {
            // at() throws for an absent key, so the map must carry an entry for each key asked
            // for, empty when there is no value. A missing value or one of another kind starts the
            // count at 1.
            const auto* value = current.at("count") ? std::get_if<std::int64_t>(&*current.at("count")) : nullptr;
            return UserDefaults::Values{{"count", DefaultsValue(std::int64_t(value ? *value + 1 : 1))}};
        });
    };
    std::vector<std::thread> counters;
    for (auto* defaults : {first.get(), second.get()})
        counters.emplace_back([defaults, &count] {
            for (int i = 0; i < 25; ++i) count(*defaults);
        });
    for (auto& counter : counters) counter.join();
    // Two threads with 25 updates each; a single lost one would give 49.
    EXPECT_EQ(UserDefaults::persistent(file)->integer("count"), 50);
    EXPECT_EQ(UserDefaults::persistent(file)->string("other"), "kept");
    count(*second);
    // Read from the store itself, not from a reload: its memory must have taken up the other
    // store's counts as well.
    EXPECT_EQ(second->integer("count"), 51);

    const auto inMemory = UserDefaults::inMemory();
    count(*inMemory);
    count(*inMemory);
    EXPECT_EQ(inMemory->integer("count"), 2);
}

TEST_F(UserDefaultsTest, UnreadableEntriesAreSkippedAndTheRestKept) {
    std::filesystem::create_directories(file.parent_path());
    // Only "good" is readable. The others have a value that does not match its kind, a kind the
    // store does not know, two kinds at once, text that is not base64, and 2^64 - 1, which is
    // beyond the largest signed 64-bit integer.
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
    // A save keeps the entries it cannot read: a later version may have written them.
    defaults->setInteger("good", 8);
    const auto document = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(document["values"]["unknownKind"], (nlohmann::json{{"date", 1}}));
    EXPECT_EQ(document["values"]["good"], (nlohmann::json{{"integer", 8}}));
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
    // The three are the first set, the second set although the value stayed the same, and the
    // removal. Removing a key that was never set is not reported, and "b" comes after the observer
    // has gone.
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "a", "a"}));
}

TEST_F(UserDefaultsTest, AnObserverMayReadTheStore) {
    auto defaults = UserDefaults::inMemory();
    std::optional<std::int64_t> seen;
    // The callback reads the store from inside the notification, so the store must not hold a lock
    // that reading needs, and the new value must already be in place.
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
    // Pins the fallback, so the second half does not depend on the home folder of whoever runs the
    // tests.
    home.set("HOME", folder.path().string());
    {
        testing::EnvironmentScope xdg;
        xdg.set("XDG_CONFIG_HOME", "/elsewhere/config");
        EXPECT_EQ(UserDefaults::standardFilePath(), "/elsewhere/config/Tessaray/UserDefaults.json");
    }
    // No value, an empty one and a relative path all lead to .config below HOME; the XDG rules
    // accept absolute paths only.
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
    // Has to be set before the replacement is dropped, because the next standard() call opens the
    // store at the path the environment gives. Otherwise it would open the real settings of the
    // user.
    xdg.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    UserDefaults::setStandard(nullptr);
    auto fromFile = UserDefaults::standard();
    EXPECT_EQ(fromFile->file(), file);
    // Lets go of the store on the temporary folder, so that later code in this process does not
    // receive it as the standard one.
    UserDefaults::setStandard(nullptr);
}

}  // namespace
}  // namespace tessaray
