/*
 * Checks the workflow library on disk: how names become file names, what may be saved, loaded,
 * removed, listed or exported, and which error each refusal gives. The store is used through
 * static calls and finds its folder through an environment variable, so the fixture points that
 * variable at a temporary library and counts change callbacks. Saved files are compared with the
 * encoder's output or loaded back and compared with the workflow. The validation tests need no
 * folder and work on changed copies of one valid sample.
 */
#include "TessarayApp/Workflows/WorkflowCoding.h"
#include "TessarayApp/Workflows/WorkflowStore.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <limits>

namespace tessaray {
namespace {
namespace workflow_store_tests {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Binary mode keeps the bytes as stored, for exact comparison with encoded workflows. A file that
// can't be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream closes on return, so the bytes are written out before the caller loads the file or
// sets its time.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A valid workflow with a fixed creation time, so that two calls with the same name are equal and
// encode to the same bytes. Tests rely on this when they compare a file with a fresh sample.
Workflow sample(std::string name = "Sample") {
    Workflow workflow;
    workflow.name = std::move(name);
    workflow.createdAt = "2026-12-16T01:02:03Z";
    workflow.steps = {WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(100)};
    return workflow;
}

// The points lie on the ends of the allowed range, 0 and 1, and in its middle, so the duration
// alone decides whether the step is valid. Null leaves the duration out.
WorkflowStep swipe(std::optional<std::int64_t> ms) {
    WorkflowStep step;
    step.kind = WorkflowStep::Kind::swipe;
    step.x = 0;
    step.y = 1;
    step.x1 = 0.5;
    step.y1 = 0.5;
    step.ms = ms;
    return step;
}

// A library of its own in a temporary folder.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = temp.path() / "library";
        environment.set("TESSARAY_WORKFLOWS_DIR", library.string());
        fs::create_directories(library);
        // The callback belongs to the store, not to the fixture, and captures this; TearDown has
        // to clear it before the fixture is destroyed.
        WorkflowStore::setOnLibraryChanged([this] { ++libraryChanges; });
    }
    void TearDown() override { WorkflowStore::setOnLibraryChanged(nullptr); }

    testing::TempDir temp;
    testing::EnvironmentScope environment;
    fs::path library;
    int libraryChanges = 0;
};

TEST_F(StoreTest, DirectoryComesFromTheEnvironmentAndIsCreated) {
    const fs::path nested = temp.path() / "a" / "b";
    // Neither a nor b exists yet, so the store has to create the parent as well.
    environment.set("TESSARAY_WORKFLOWS_DIR", nested.string());
    EXPECT_EQ(WorkflowStore::directory(), nested);
    EXPECT_TRUE(fs::is_directory(nested));
    // Empty counts as unset.
    environment.set("TESSARAY_WORKFLOWS_DIR", std::nullopt);
    // The default folder depends on the machine, so the test compares the two results instead of
    // naming a path.
    const fs::path unset = WorkflowStore::directory();
    environment.set("TESSARAY_WORKFLOWS_DIR", std::string());
    EXPECT_EQ(WorkflowStore::directory(), unset);
}

// The search climbs from the given folder, which counts as the first of twelve. From 11 levels
// below, the checkout is the twelfth folder and is found; from 12 levels below it would be the
// thirteenth. A match needs both the project name in CMakeLists.txt and a Workflows folder.
TEST_F(StoreTest, DevelopmentCheckoutWithinTwelveFolders) {
    const fs::path checkout = temp.path() / "checkout";
    fs::create_directories(checkout / "Workflows");
    writeFile(checkout / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(Tessaray LANGUAGES C CXX)\n");
    const fs::path other = temp.path() / "other";
    fs::create_directories(other / "Workflows");
    writeFile(other / "CMakeLists.txt", "project(Elsewhere)\n");
    const fs::path bare = temp.path() / "bare";
    fs::create_directories(bare);
    writeFile(bare / "CMakeLists.txt", "project(Tessaray)\n");

    // Builds a chain such as 0/1/2 under the folder and returns its deepest level.
    const auto below = [](fs::path folder, int depth) {
        for (int level = 0; level < depth; ++level) folder /= std::to_string(level);
        fs::create_directories(folder);
        return folder;
    };
    EXPECT_EQ(WorkflowStore::developmentDirectory(checkout), checkout / "Workflows");
    EXPECT_EQ(WorkflowStore::developmentDirectory(below(checkout, 11)), checkout / "Workflows");
    EXPECT_EQ(WorkflowStore::developmentDirectory(below(checkout, 12)), std::nullopt);
    EXPECT_EQ(WorkflowStore::developmentDirectory(below(other, 2)), std::nullopt);  // another project
    EXPECT_EQ(WorkflowStore::developmentDirectory(below(bare, 2)), std::nullopt);   // no Workflows folder
    EXPECT_EQ(WorkflowStore::developmentDirectory("/"), std::nullopt);
}

TEST_F(StoreTest, FileNames) {
    // Lengths count characters as a reader sees them: the two code points of a flag are one
    // character, as are a letter and its combining accent.
    const std::string flag = "\U0001F1EB\U0001F1F7";  // one character, eight bytes
    std::string flags;
    for (int index = 0; index < 40; ++index) flags += flag;
    std::string cjk;
    for (int index = 0; index < 130; ++index) cjk += "\u65E5";  // three bytes each
    std::string accented;
    for (int index = 0; index < 130; ++index) accented += "e\u0301";
    struct Case {
        std::string name;
        std::string stem;
    };
    // Surrounding white space goes, Unicode spaces included, "/" and ":" become "-", and a blank
    // name becomes Workflow. The stem is then held to 120 characters and 250 bytes, which leaves
    // room for ".json" within 255. Flags take eight bytes each, so 31 fit: 248 bytes, where 32
    // would need 256.
    const std::vector<Case> cases = {
        {"  Demo/run:1 ", "Demo-run-1"},
        {"   \n\t", "Workflow"},
        {std::string(200, 'a'), std::string(120, 'a')},
        {"\u00A0Caf\u00E9\u2003", "Caf\u00E9"},
        // 120 characters of three bytes would pass 250 bytes: 83 fit.
        {cjk, cjk.substr(0, 83 * 3)},
        {flags, flags.substr(0, 31 * 8)},
        // A character is never split: 120 of three bytes are 360 bytes, cut to 83 whole ones.
        {accented, accented.substr(0, 83 * 3)},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkflowStore::fileStem(c.name), c.stem) << c.name;
        EXPECT_EQ(WorkflowStore::url(c.name), library / (c.stem + ".json")) << c.name;
    }
}

// The longest names validation lets through, in characters and in bytes: each is saved, in a
// file whose name and whose temporary's name fit the file system, and loads back.
TEST_F(StoreTest, TheLongestValidNamesSaveAndLoad) {
    // The count repeats the whole unit, which may be several code points, so it equals the number
    // of characters only when the unit is one character.
    const auto repeated = [](std::string_view unit, int count) {
        std::string text;
        for (int index = 0; index < count; ++index) text += unit;
        return text;
    };
    // One character of 479 bytes: a base letter under 239 combining marks.
    const std::string stacked = "a" + repeated("\u0301", 239);
    const std::vector<std::string> names = {
        std::string(120, 'a'),
        repeated("\u65E5", 120),                // 360 bytes
        repeated("\U0001F600", 120),            // 480 bytes
        repeated("\U0001F44D\U0001F3FD", 60),   // 60 characters of eight bytes
        repeated("\U0001F1EB\U0001F1F7", 60),   // flags, 480 bytes
        repeated("e\u0301", 120),
        repeated("\u65E5", 83) + "x",           // a stem of exactly 250 bytes
        stacked,
    };
    // The file name may be cut, but the name inside the file is kept whole, so the loaded workflow
    // still equals the original.
    for (const std::string& name : names) {
        const Workflow workflow = sample(name);
        fs::path saved;
        ASSERT_NO_THROW(saved = WorkflowStore::save(workflow)) << name;
        EXPECT_EQ(saved, WorkflowStore::url(name));
        EXPECT_LE(saved.filename().native().size(), 255u);
        EXPECT_EQ(WorkflowStore::load(saved), workflow) << name;
    }
    // Its single character of 479 bytes can't be split and doesn't fit in 250, so nothing of the
    // name is left and the fallback stem is used.
    EXPECT_EQ(WorkflowStore::url(stacked), library / "Workflow.json");
    // Nothing but the saved files is left in the library, hidden temporaries included.
    std::size_t entries = 0;
    // The directory iterator also returns names that begin with a dot, which the store's own
    // listing leaves out.
    for (const auto& entry : fs::directory_iterator(library)) {
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
        ++entries;
    }
    // Equal counts also show that no two of these names were shortened to the same file.
    EXPECT_EQ(entries, names.size());
}

TEST_F(StoreTest, SaveLoadAndTheLibraryCallback) {
    Workflow workflow = sample("Caf\u00E9 \U0001F600 \u65E5\u672C");
    workflow.steps.push_back(WorkflowStep::type("Stra\u00DFe\n\t\x7f"));
    const fs::path saved = WorkflowStore::save(workflow);
    EXPECT_EQ(saved, library / "Caf\u00E9 \U0001F600 \u65E5\u672C.json");
    EXPECT_EQ(libraryChanges, 1);
    EXPECT_EQ(readFile(saved), WorkflowCoding::encode(workflow));
    EXPECT_EQ(WorkflowStore::load(saved), workflow);
    // Others get no access: the mode is exactly read and write for the owner.
    EXPECT_EQ((fs::status(saved).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    // Names that differ only in "/", ":" and "-" share one file; the later save wins.
    WorkflowStore::save(sample("a/b"));
    Workflow later = sample("a:b");
    // Different steps make it visible which of the two saves the shared file holds.
    later.steps = {WorkflowStep::button("home")};
    EXPECT_EQ(WorkflowStore::save(later), library / "a-b.json");
    EXPECT_EQ(WorkflowStore::load(library / "a-b.json"), later);
}

// The folder part of a path is resolved first and must end up in the library, otherwise the import
// is blocked. The last part is not followed: a link there is an invalid file even when its target
// is a good workflow in the library. So inner/ok.json loads through a linked folder, while
// link.json does not.
TEST_F(StoreTest, LoadRefusesWhatIsNotAPlainFileOfTheLibrary) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "x.json", WorkflowCoding::encode(sample()));
    const fs::path inside = WorkflowStore::save(sample("inside"));
    fs::create_symlink(inside, library / "link.json");
    fs::create_symlink(outside, library / "linked");
    fs::create_directories(library / "folder.json");
    fs::create_directories(library / "sub");
    fs::create_directory_symlink(library / "sub", library / "inner");
    writeFile(library / "sub" / "ok.json", WorkflowCoding::encode(sample("ok")));
    // Opening a FIFO to read normally blocks until a writer comes, so a load that simply opened it
    // would hang this test.
    ASSERT_EQ(::mkfifo((library / "pipe.json").c_str(), 0600), 0);

    struct Case {
        const char* label;
        fs::path path;
        std::optional<WorkflowStoreError> error;  // none: loads
    };
    const std::vector<Case> cases = {
        {"escapes with ../", library / ".." / "outside" / "x.json", WorkflowStoreError::importBlocked()},
        {"a path outside", outside / "x.json", WorkflowStoreError::importBlocked()},
        {"relative and outside", fs::path("../x.json"), WorkflowStoreError::importBlocked()},
        {"a symlinked file inside", library / "link.json", WorkflowStoreError::invalidFile()},
        {"a symlinked folder pointing outside", library / "linked" / "x.json", WorkflowStoreError::importBlocked()},
        {"a folder named x.json", library / "folder.json", WorkflowStoreError::invalidFile()},
        {"the root itself", library, WorkflowStoreError::invalidFile()},
        {"the root with a trailing slash", library / "", WorkflowStoreError::invalidFile()},
        {"a FIFO", library / "pipe.json", WorkflowStoreError::invalidFile()},
        {"a symlinked folder inside", library / "inner" / "ok.json", std::nullopt},
        {"in and back out", library / "sub" / ".." / "inside.json", std::nullopt},
    };
    // A load that returns must belong to a case without an error. One that throws is compared as
    // an optional, so an error in a case that expects none fails too.
    for (const auto& c : cases) {
        try {
            WorkflowStore::load(c.path);
            EXPECT_FALSE(c.error) << c.label;
        } catch (const WorkflowStoreError& error) {
            EXPECT_EQ(std::optional(error), c.error) << c.label << ": " << error.description();
        }
    }
    // A missing file and broken JSON have exception types of their own, so callers that catch only
    // WorkflowStoreError won't see them.
    EXPECT_THROW(WorkflowStore::load(library / "missing.json"), fs::filesystem_error);
    writeFile(library / "broken.json", "{\"name\": ");
    EXPECT_THROW(WorkflowStore::load(library / "broken.json"), WorkflowDecodingError);
}

// Only a plain file of the library goes; a link named like a workflow goes neither itself nor
// its target.
TEST_F(StoreTest, RemoveTakesOnlyTheNamedPlainFile) {
    const fs::path kept = WorkflowStore::save(sample("kept"));
    const fs::path doomed = WorkflowStore::save(sample("a/b"));
    // The name goes through the same trimming and replacing as on saving, so "  a/b " finds
    // a-b.json. The returned path is the resolved one, hence the canonical library in the
    // comparison.
    EXPECT_EQ(WorkflowStore::remove("  a/b "), fs::canonical(library) / "a-b.json");
    EXPECT_FALSE(fs::exists(doomed));
    EXPECT_TRUE(fs::exists(kept));
    // A second removal of the same name is an error, not a silent success.
    EXPECT_THROW(WorkflowStore::remove("a/b"), fs::filesystem_error);

    fs::create_symlink(kept, library / "link.json");
    fs::create_directories(library / "folder.json");
    for (const char* name : {"link", "folder"}) {
        try {
            // Reaching the line after this call means that nothing was thrown, which counts as a
            // failure.
            WorkflowStore::remove(name);
            ADD_FAILURE() << name << " was removed";
        } catch (const WorkflowStoreError& error) {
            EXPECT_EQ(error, WorkflowStoreError::invalidFile()) << name;
        }
    }
    EXPECT_TRUE(fs::is_symlink(library / "link.json"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::is_directory(library / "folder.json"));
}

TEST_F(StoreTest, SizeLimitOfALoadedFile) {
    const std::string body = WorkflowCoding::encode(sample());
    const fs::path path = library / "big.json";
    // Trailing spaces are legal in JSON, so the padding changes the size and not the content. This
    // file has exactly the largest size allowed; the next one is a single byte longer.
    writeFile(path, body + std::string(WorkflowStore::maxFileBytes - body.size(), ' '));
    EXPECT_EQ(WorkflowStore::load(path), sample());
    writeFile(path, body + std::string(WorkflowStore::maxFileBytes + 1 - body.size(), ' '));
    EXPECT_THROW(
        try { WorkflowStore::load(path); } catch (const WorkflowStoreError& error) {
            // EXPECT_THROW checks only the type, so the value is compared here. The exception is
            // then thrown again, or the macro would see none.
            EXPECT_EQ(error, WorkflowStoreError::fileTooLarge());
            throw;
        },
        WorkflowStoreError);
}

// The order follows the modification time, and the extension matches in either case. Other
// extensions and names that begin with a dot are left out. The files hold just "{}", which is no
// full workflow, so listing does not depend on their content.
TEST_F(StoreTest, ListingNewestFirst) {
    const auto now = fs::file_time_type::clock::now();
    const std::vector<std::pair<std::string, int>> files = {
        {"old.json", 30}, {"new.json", 1}, {"MIDDLE.JSON", 10}, {"notes.txt", 0}, {".hidden.json", 0}, {"tie-a.json", 20},
    };
    for (const auto& [name, ageSeconds] : files) {
        writeFile(library / name, "{}");
        // Times are set by hand because files written in quick succession could share one, which
        // would leave their order open.
        fs::last_write_time(library / name, now - std::chrono::seconds(ageSeconds));
    }
    fs::create_directories(library / "folder.json");
    // The folder is listed by its name although load refuses it, so a listed path is no promise
    // that it loads.
    fs::last_write_time(library / "folder.json", now - std::chrono::seconds(5));
    EXPECT_THAT(WorkflowStore::list(), ElementsAre(library / "new.json", library / "folder.json",
                                                  library / "MIDDLE.JSON", library / "tie-a.json",
                                                  library / "old.json"));
    // A saved .hidden workflow is not listed either.
    WorkflowStore::save(sample(".hidden"));
    EXPECT_EQ(WorkflowStore::list().size(), 5u);

    // With a file in place of the library folder, listing gives an empty result and does not
    // throw.
    environment.set("TESSARAY_WORKFLOWS_DIR", (library / "new.json").string());  // not a folder
    EXPECT_TRUE(WorkflowStore::list().empty());
}

TEST_F(StoreTest, ListingStopsAt512) {
    // There must be more files than the limit, or the test would pass without any cut.
    for (int index = 0; index < 515; ++index) writeFile(library / (std::to_string(index) + ".json"), "{}");
    EXPECT_EQ(WorkflowStore::list().size(), WorkflowStore::maxListedFiles);
}

// Returns the error itself so that its kind and step number can be compared. If validation passes,
// the failure is already recorded and the returned value only satisfies the signature.
WorkflowStoreError validationError(const Workflow& workflow) {
    try {
        WorkflowStore::validate(workflow);
    } catch (const WorkflowStoreError& error) {
        return error;
    }
    ADD_FAILURE() << "validation passed";
    return WorkflowStoreError::invalidWorkflow();
}

TEST(WorkflowValidation, OrderAndBoundaries) {
    using E = WorkflowStoreError;
    // Applies one change to a fresh sample, so a case differs from a valid workflow only in what
    // its label says.
    const auto with = [](auto change) {
        Workflow workflow = sample();
        change(workflow);
        return workflow;
    };
    // The list is captured by value, because the returned function runs after this parameter is
    // gone.
    const auto steps = [](std::vector<WorkflowStep> list) {
        return [list](Workflow& workflow) { workflow.steps = list; };
    };
    const auto repeated = [](std::size_t count, const WorkflowStep& step) {
        return std::vector<WorkflowStep>(count, step);
    };
    // The factories fill in every field a step needs, so a step that lacks one is made by
    // resetting it afterwards.
    WorkflowStep noY = WorkflowStep::tap(0.5, 0.5);
    noY.y.reset();
    WorkflowStep noMods = WorkflowStep::key(4, 0);
    noMods.mods.reset();
    WorkflowStep untyped;
    untyped.kind = WorkflowStep::Kind::type;
    const auto typedFor = [](std::int64_t ms) {
        WorkflowStep step = WorkflowStep::type("ab");
        step.ms = ms;
        return step;
    };
    // Two limits apply to a name. These 61 flags stay under 120 characters but exceed 480 bytes,
    // while the 120 emoji below meet both limits exactly.
    std::string flags;
    for (int index = 0; index < 61; ++index) flags += "\U0001F1EB\U0001F1F7";  // 61 characters, 488 bytes
    std::string emoji;
    for (int index = 0; index < 120; ++index) emoji += "\U0001F600";  // 120 characters, 480 bytes
    auto tooMany = repeated(2049, WorkflowStep::wait(10));
    tooMany.front() = WorkflowStep::wait(-1);
    // Set directly so that the step holds -1 whatever the factory does with its argument.
    tooMany.front().ms = -1;

    struct Case {
        const char* label;
        Workflow workflow;
        std::optional<E> error;  // none: valid
    };
    // Steps are numbered from 1 in the errors, so a bad second step gives invalidStep(2). Typed
    // text is limited per step, at 8192 characters, and over the whole workflow: eight steps of
    // 8000 make 64,000 and pass, while the ninth brings 72,000 and is the one reported. Limits are
    // tried on both sides where possible, such as 119 and 120 ms for a swipe. Names are trimmed
    // before the check for control characters, so a tab is allowed only at the ends.
    const std::vector<Case> cases = {
        {"the sample", sample(), std::nullopt},
        // Metadata first, then the step count, then the steps.
        {"bad metadata and too many steps",
         with([&](Workflow& w) {
             w.version = 2;
             w.steps = tooMany;
         }),
         E::invalidWorkflow()},
        {"2048 steps", with(steps(repeated(2048, WorkflowStep::wait(10)))), std::nullopt},
        {"2049 steps, the first invalid", with(steps(tooMany)), E::tooManySteps()},
        {"version 2", with([](Workflow& w) { w.version = 2; }), E::invalidWorkflow()},
        {"latency -1", with([](Workflow& w) { w.latencyP95Ms = -1; }), E::invalidWorkflow()},
        {"latency 60001", with([](Workflow& w) { w.latencyP95Ms = 60'001; }), E::invalidWorkflow()},
        {"latency 60000", with([](Workflow& w) { w.latencyP95Ms = 60'000; }), std::nullopt},
        {"fractional seconds", with([](Workflow& w) { w.createdAt = "2026-12-16T01:02:03.5Z"; }), E::invalidWorkflow()},
        {"a zone offset", with([](Workflow& w) { w.createdAt = "2026-12-16T01:02:03+05:30"; }), std::nullopt},
        {"no zone", with([](Workflow& w) { w.createdAt = "2026-12-16T01:02:03"; }), E::invalidWorkflow()},
        {"30 February", with([](Workflow& w) { w.createdAt = "2026-02-30T01:02:03Z"; }), E::invalidWorkflow()},
        {"29 February of a leap year", with([](Workflow& w) { w.createdAt = "2028-02-29T23:59:59Z"; }), std::nullopt},
        {"hour 24", with([](Workflow& w) { w.createdAt = "2026-12-16T24:00:00Z"; }), E::invalidWorkflow()},
        {"empty date", with([](Workflow& w) { w.createdAt = ""; }), E::invalidWorkflow()},
        {"a tab inside the name", with([](Workflow& w) { w.name = "a\tb"; }), E::invalidWorkflow()},
        {"tabs at the ends of the name", with([](Workflow& w) { w.name = "\tab\t"; }), std::nullopt},
        {"DEL in the name", with([](Workflow& w) { w.name = "a\x7f"; }), E::invalidWorkflow()},
        {"a blank name", with([](Workflow& w) { w.name = " \n "; }), E::invalidWorkflow()},
        {"121 characters", with([](Workflow& w) { w.name = std::string(121, 'n'); }), E::invalidWorkflow()},
        {"120 characters", with([](Workflow& w) { w.name = std::string(120, 'n'); }), std::nullopt},
        {"120 characters in 480 bytes", with([&](Workflow& w) { w.name = emoji; }), std::nullopt},
        {"61 characters in 488 bytes", with([&](Workflow& w) { w.name = flags; }), E::invalidWorkflow()},
        {"swipe 119 ms", with(steps({swipe(119)})), E::invalidStep(1)},
        {"swipe 120 ms", with(steps({swipe(120)})), std::nullopt},
        {"swipe 10000 ms", with(steps({swipe(10'000)})), std::nullopt},
        {"swipe 10001 ms", with(steps({swipe(10'001)})), E::invalidStep(1)},
        {"swipe without ms", with(steps({swipe(std::nullopt)})), E::invalidStep(1)},
        {"tap at x 1", with(steps({WorkflowStep::tap(1.0, 0)})), std::nullopt},
        {"tap at x 1.0000001", with(steps({WorkflowStep::wait(1), WorkflowStep::tap(1.0000001, 0)})), E::invalidStep(2)},
        {"tap at NaN", with(steps({WorkflowStep::tap(std::numeric_limits<double>::quiet_NaN(), 0)})), E::invalidStep(1)},
        {"tap without y", with(steps({noY})), E::invalidStep(1)},
        {"empty text", with(steps({WorkflowStep::type("")})), std::nullopt},
        {"typing time at its limit", with(steps({typedFor(WorkflowStore::maxTypeMs)})), std::nullopt},
        {"typing time beyond its limit", with(steps({typedFor(WorkflowStore::maxTypeMs + 1)})), E::invalidStep(1)},
        {"negative typing time", with(steps({typedFor(-1)})), E::invalidStep(1)},
        {"no text", with(steps({untyped})), E::invalidStep(1)},
        {"a CR in text", with(steps({WorkflowStep::type("a\rb")})), E::invalidStep(1)},
        {"tab, LF and DEL in text", with(steps({WorkflowStep::type("a\tb\nc\x7f")})), std::nullopt},
        {"8193 characters in one step", with(steps({WorkflowStep::type(std::string(8193, 't'))})), E::invalidStep(1)},
        {"nine steps of 8000", with(steps(repeated(9, WorkflowStep::type(std::string(8000, 't'))))),
         E::invalidStep(9)},
        {"eight steps of 8000", with(steps(repeated(8, WorkflowStep::type(std::string(8000, 't'))))), std::nullopt},
        {"key usage 0", with(steps({WorkflowStep::key(0, 0)})), E::invalidStep(1)},
        {"key without mods", with(steps({noMods})), E::invalidStep(1)},
        {"button screenshot", with(steps({WorkflowStep::button("screenshot")})), E::invalidStep(1)},
        {"button Home", with(steps({WorkflowStep::button("Home")})), E::invalidStep(1)},
        {"button volume-down", with(steps({WorkflowStep::button("volume-down")})), std::nullopt},
        {"wait 60001", with(steps({WorkflowStep::wait(60'001)})), E::invalidStep(1)},
    };
    for (const auto& c : cases) {
        if (c.error)
            EXPECT_EQ(validationError(c.workflow), *c.error) << c.label;
        else
            EXPECT_NO_THROW(WorkflowStore::validate(c.workflow)) << c.label;
    }
}

// The texts are compared in full, so a change of wording, or of a limit quoted in one, has to be
// made here too.
TEST(WorkflowValidation, Messages) {
    using E = WorkflowStoreError;
    EXPECT_EQ(E::invalidStep(1).description(), "Workflow step 1 is invalid or exceeds its safety limit.");
    EXPECT_EQ(E::importBlocked().description(), "Workflows can only be loaded from Tessaray's workflow library.");
    EXPECT_EQ(E::invalidFile().description(), "The workflow must be a regular JSON file, not a symbolic link.");
    EXPECT_EQ(E::fileTooLarge().description(), "The workflow file exceeds the 2 MB limit.");
    EXPECT_EQ(E::tooManySteps().description(), "A workflow can contain at most 2,048 steps.");
    EXPECT_EQ(E::invalidWorkflow().description(), "The workflow metadata is invalid or exceeds its safety limit.");
}

// Lets writes in this process fail with EFBIG beyond `bytes`, as a full disk would.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered,
        // so that an oversized write returns an error instead.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        // Only the soft limit is lowered. The hard limit stays, because a process without
        // privileges could not raise it again.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: the old limit returns before the signal gets its former handler
    // back.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int);
};

TEST_F(StoreTest, AFailedSaveLeavesTheOldFileIntact) {
    const fs::path path = WorkflowStore::save(sample());
    const std::string before = readFile(path);
    // The first save has already been counted; from here on, any count would come from a save that
    // failed.
    libraryChanges = 0;

    Workflow longer = sample();
    // 4000 characters of text take the encoded file well past the 1024 bytes allowed below, so the
    // write itself fails, not the validation.
    longer.steps.push_back(WorkflowStep::type(std::string(4000, 'x')));
    {
        // The block keeps the limit to this one save, as it applies to every file the process
        // writes.
        const FileSizeLimit limit(1024);
        EXPECT_THROW(WorkflowStore::save(longer), fs::filesystem_error);
    }
    Workflow invalid = sample();
    invalid.steps.push_back(WorkflowStep::wait(-1));
    invalid.steps.back().ms = -1;
    // This save is refused by validation, the other way to fail, and must leave the stored file
    // alone as well.
    EXPECT_THROW(WorkflowStore::save(invalid), WorkflowStoreError);

    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(libraryChanges, 0);
    EXPECT_THAT(WorkflowStore::list(), ElementsAre(path));  // no temporary left behind
}

TEST_F(StoreTest, Export) {
    WorkflowStore::save(sample("Demo/run"));
    // Unknown members of the stored file are not carried over.
    const fs::path stored = WorkflowStore::url("Demo/run");
    std::string bytes = readFile(stored);
    // Inserts the member right after the opening brace, which is the first byte of the encoded
    // file.
    bytes.insert(1, "\"extra\": 1,");
    writeFile(stored, bytes);
    libraryChanges = 0;

    const fs::path destination = temp.path() / "out";
    fs::create_directories(destination);
    // An existing folder as destination gets a file named after the workflow's stem. Any other
    // path, as in the next call, is taken as the file itself and keeps its spelling.
    EXPECT_EQ(WorkflowStore::exportNamed("Demo/run", destination), destination / "Demo-run.json");
    EXPECT_EQ(WorkflowStore::exportNamed("Demo/run", destination / "Copy.JSON"), destination / "Copy.JSON");
    for (const auto* name : {"Demo-run.json", "Copy.JSON"})
        EXPECT_EQ(readFile(destination / name), WorkflowCoding::encode(sample("Demo/run"))) << name;
    // Exporting writes outside the library, so it does not report a change.
    EXPECT_EQ(libraryChanges, 0);

    // Unlike the library folder, the parent of an export is not created; the call fails and leaves
    // nothing behind.
    EXPECT_THROW(WorkflowStore::exportNamed("Demo/run", temp.path() / "missing" / "x.json"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
    EXPECT_THROW(WorkflowStore::exportNamed("Nothing", destination), fs::filesystem_error);
}

}  // namespace workflow_store_tests
}  // namespace
}  // namespace tessaray
