/*
 * Answers name requests for library files from a cache keyed by path, and loads just the files
 * whose size or modification time differs from the cached version. A request first drops the
 * entries of files no longer listed, then adds up the bytes still to read: a small sum is loaded
 * at once, a larger one on the loader queue, whose results are posted to the main queue and merged
 * there. The cache, the generation and the loading flag belong to the main thread; the loader's
 * work reads none of them.
 */
#include "TessarayApp/WorkflowsUI/WorkflowLibraryNames.h"

#include "TessarayApp/Workflows/WorkflowStore.h"

#include <set>

namespace tessaray {

namespace fs = std::filesystem;

WorkflowLibraryNames::WorkflowLibraryNames(Executor& mainQueue) : mainQueue_(mainQueue) {}

// The flag goes up before the shutdown, so a load in progress breaks off before its next file
// instead of reading the whole list.
WorkflowLibraryNames::~WorkflowLibraryNames() {
    stop_->store(true);
    loader_.shutdown();
}

WorkflowLibraryNames::Loaded WorkflowLibraryNames::load(const std::vector<std::pair<fs::path, Version>>& files,
                                                        const std::atomic<bool>& stop) {
    Loaded loaded;
    for (const auto& [file, version] : files) {
        if (stop.load()) break;
        Known known{version, std::nullopt};
        try {
            known.name = WorkflowStore::load(file).name;
        } catch (...) {
            // A file that does not load is left out of the list, without a word.
        }
        // A file that failed is stored too, with no name, so it is not read again until its size
        // or time changes.
        loaded.emplace_back(file, std::move(known));
    }
    return loaded;
}

WorkflowLibraryNames::Names WorkflowLibraryNames::answer(const std::vector<fs::path>& files) const {
    Names names;
    names.reserve(files.size());
    for (const auto& file : files) {
        const auto found = known_.find(file);
        names.push_back(found == known_.end() ? std::nullopt : found->second.name);
    }
    return names;
}

void WorkflowLibraryNames::keepOnly(const std::vector<fs::path>& files) {
    const std::set<fs::path> listed(files.begin(), files.end());
    std::erase_if(known_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

void WorkflowLibraryNames::request(std::vector<fs::path> files, std::function<void(const Names&)> done) {
    const std::uint64_t generation = ++generation_;
    keepOnly(files);
    std::vector<std::pair<fs::path, Version>> unknown;
    std::uintmax_t unknownBytes = 0;
    for (const auto& file : files) {
        std::error_code error;
        Version version;
        version.size = fs::file_size(file, error);
        // On failure file_size gives the largest value of its type; zero keeps that out of the sum
        // below.
        if (error) version.size = 0;
        version.modified = fs::last_write_time(file, error);
        const auto found = known_.find(file);
        if (found != known_.end() && found->second.version == version) continue;
        unknown.emplace_back(file, version);
        unknownBytes += version.size;
    }
    // With the default limit of 2097152 bytes, three new files of 500 KiB load here and one of 3
    // MiB goes to the loader. Nothing new sums to 0 and is answered here.
    if (unknownBytes <= synchronousBytes_) {
        for (auto& [file, known] : load(unknown, *stop_)) known_[file] = std::move(known);
        // An overtaken load may still be running; it returns before clearing the flag, so this
        // request clears it.
        loading_ = false;
        done(answer(files));
        return;
    }
    loading_ = true;
    loader_.post([this, generation, unknown = std::move(unknown), files = std::move(files), done = std::move(done),
                  stop = stop_, alive = std::weak_ptr<int>(alive_)]() mutable {
        Loaded loaded = load(unknown, *stop);
        if (stop->load()) return;
        mainQueue_.post([this, alive, generation, loaded = std::move(loaded), files = std::move(files),
                         done = std::move(done)]() mutable {
            // The main thread is where this object goes, so the check holds for the whole call.
            if (!alive.lock()) return;
            // The names are merged even when a newer request has overtaken this one, since the
            // next request compares versions anyway.
            for (auto& [file, known] : loaded) known_[file] = std::move(known);
            if (generation != generation_) return;
            loading_ = false;
            done(answer(files));
        });
    });
}

}  // namespace tessaray
