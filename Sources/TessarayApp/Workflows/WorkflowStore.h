#pragma once

#include "Workflow.h"
#include "WorkflowStoreError.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// The library folder of workflow files, and the only code that reads or writes them. Every
// workflow is validated against fixed safety limits before it is saved and after it is loaded.
// Main thread; the folder is worked out again on every use.
class WorkflowStore {
public:
    WorkflowStore() = delete;

    static constexpr std::size_t maxFileBytes = 2'097'152;
    static constexpr std::size_t maxListedFiles = 512;
    static constexpr std::size_t maxNameCharacters = 120;
    static constexpr std::size_t maxNameBytes = 480;
    // A file name holds at most 255 bytes; the stem leaves room for ".json".
    static constexpr std::size_t maxStemBytes = 250;
    static constexpr std::size_t maxCreatedAtBytes = 64;
    static constexpr std::int64_t maxLatencyMs = 60'000;
    static constexpr std::size_t maxSteps = 2'048;
    static constexpr std::int64_t minSwipeMs = 120;
    static constexpr std::int64_t maxSwipeMs = 10'000;
    static constexpr std::int64_t maxWaitMs = 60'000;
    static constexpr std::size_t maxStepTextCharacters = 8'192;
    // The time a type step's typing took: its longest text, each character 450 ms after the last.
    static constexpr std::int64_t maxTypeMs = 3'686'400;
    static constexpr std::size_t maxStepTextBytes = 32'768;
    static constexpr std::size_t maxTotalTextCharacters = 65'536;
    static constexpr std::size_t maxTotalTextBytes = 262'144;

    // The button names a stored button step may carry.
    static const std::set<std::string, std::less<>>& allowedButtons();

    // Called after every successful save, on the saving thread.
    static void setOnLibraryChanged(std::function<void()> callback);

    // TESSARAY_WORKFLOWS_DIR when set and not empty; else the Workflows folder of a development
    // checkout around the running program; else Documents/Tessaray/Workflows. Created when
    // missing (a failure shows later, in the operation that needs it).
    static std::filesystem::path directory();
    // The Workflows folder of the checkout that holds `folder` or one of its 11 nearest parents: a
    // folder with this project's top-level CMakeLists.txt beside a Workflows folder.
    static std::optional<std::filesystem::path> developmentDirectory(const std::filesystem::path& folder);
    // The name trimmed, "/" and ":" made "-", cut to 120 characters and 250 bytes on a character
    // boundary; "Workflow" when nothing is left.
    static std::string fileStem(std::string_view name);
    // directory() / (fileStem(name) + ".json").
    static std::filesystem::path url(std::string_view name);

    // The library's .json entries, newest first, at most 512; hidden ones skipped. Never fails.
    static std::vector<std::filesystem::path> list();
    // The validated workflow of a regular file inside the library. Throws WorkflowStoreError,
    // WorkflowDecodingError, or std::filesystem::filesystem_error for the file system's refusals.
    static Workflow load(const std::filesystem::path& location);
    // Validates, then replaces url(name) atomically; returns the file. Throws as load() does, and
    // WorkflowEncodingError.
    static std::filesystem::path save(const Workflow& workflow);
    // Loads the library workflow of `name` and writes it to `destination`: that very file when its
    // extension is json (any case), else the sanitised name inside that folder. Returns the file.
    static std::filesystem::path exportNamed(std::string_view name, const std::filesystem::path& destination);
    // Removes url(name), a regular file inside the library; returns it. Throws as load() does.
    static std::filesystem::path remove(std::string_view name);

    // Throws the first WorkflowStoreError of the checks, in their order: metadata, step count,
    // then each step.
    static void validate(const Workflow& workflow);

private:
    static std::filesystem::path validatedManagedFileURL(const std::filesystem::path& candidate);
};

}  // namespace tessaray
