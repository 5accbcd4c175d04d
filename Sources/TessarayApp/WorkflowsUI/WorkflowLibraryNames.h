#pragma once

#include "Support/Executor.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// The workflow names of library files, for the workflow bar's list. A file is read and validated
// once per version (its size and modification time); a request whose new files hold more than a
// few milliseconds of reading is answered later, from a thread of its own, so that a large
// library never holds the main thread. Main thread, except the loading itself.
class WorkflowLibraryNames {
public:
    // About 30 ms of loading and validating on a typical machine.
    static constexpr std::uintmax_t defaultSynchronousBytes = 2 * 1024 * 1024;

    // The name of each file in order; none for a file that does not load.
    using Names = std::vector<std::optional<std::string>>;

    // Answers that come later are posted to `mainQueue`, which must outlive this object.
    explicit WorkflowLibraryNames(Executor& mainQueue);
    ~WorkflowLibraryNames();
    WorkflowLibraryNames(const WorkflowLibraryNames&) = delete;
    WorkflowLibraryNames& operator=(const WorkflowLibraryNames&) = delete;

    // Calls `done` with the names of `files`: before returning when what is not known yet holds
    // at most the synchronous limit, else later on the main thread, and not at all when another
    // request came meanwhile or this object went.
    void request(std::vector<std::filesystem::path> files, std::function<void(const Names&)> done);
    void setSynchronousLimit(std::uintmax_t bytes) { synchronousBytes_ = bytes; }
    // A request is being loaded off the main thread.
    bool isLoading() const { return loading_; }

private:
    struct Version {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        bool operator==(const Version&) const = default;
    };
    struct Known {
        Version version;
        std::optional<std::string> name;
    };
    using Loaded = std::vector<std::pair<std::filesystem::path, Known>>;

    static Loaded load(const std::vector<std::pair<std::filesystem::path, Version>>& files, const std::atomic<bool>& stop);
    Names answer(const std::vector<std::filesystem::path>& files) const;
    void keepOnly(const std::vector<std::filesystem::path>& files);

    std::map<std::filesystem::path, Known> known_;
    std::uintmax_t synchronousBytes_ = defaultSynchronousBytes;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    Executor& mainQueue_;
    // Answers posted from the loader find this object only while it lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    // Last, so that it ends first and no load outlives what it reports to.
    SerialQueue loader_{"tessaray.workflow-names", QueuePriority::userInitiated};
};

}  // namespace tessaray
