/*
 * Keeps workflows as JSON files in one folder and checks them both on the way in and on the way
 * out. A name is turned into a file stem and then a path; loading confirms that the path lies in
 * the folder, reads a bounded number of bytes, decodes and validates. Saving validates first,
 * encodes, writes atomically and then runs the change callback. Failures are thrown, except that
 * listing gives an empty result. The folder is worked out anew on each call.
 */
#include "WorkflowStore.h"

#include "Platform/Text/GraphemeClusters.h"
#include "Support/AtomicFile.h"
#include "Support/Environment.h"
#include "Support/TextTrim.h"
#include "Support/UniqueFd.h"
#include "WorkflowCoding.h"
#include "WorkflowDate.h"

#include <QStandardPaths>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

namespace tessaray {

namespace fs = std::filesystem;

namespace {

// The one slot that setOnLibraryChanged() fills and save() reads. As a static inside a function it
// is constructed on first use, whatever the order of static initialisation elsewhere.
std::function<void()>& libraryChanged() {
    static std::function<void()> callback;
    return callback;
}

// Call it straight after the failing system call, before anything else can overwrite errno.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::system_category()));
}

// Absolute, without "." and ".." components and without a trailing separator.
fs::path standardized(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    // "/a/b/" has an empty file name, and its parent path is "/a/b". The root "/" has no relative
    // part and is left alone.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Compares text only, so both paths must already be standardized. The added slash keeps
// "/a/flows-old" from counting as inside "/a/flows"; the root itself does count as inside.
bool isInside(const fs::path& candidate, const fs::path& root) {
    const std::string& c = candidate.native();
    const std::string& r = root.native();
    if (c == r) return true;
    const std::string prefix = r.ends_with('/') ? r : r + "/";
    return c.starts_with(prefix);
}

// Whether `folder` holds this project's top-level CMakeLists.txt.
bool holdsProjectManifest(const fs::path& folder) {
    std::ifstream manifest(folder / "CMakeLists.txt");
    if (!manifest) return false;
    std::string head(4096, '\0');
    manifest.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A shorter file ends the read early, and gcount() tells how much of the buffer came from it.
    // The project line is looked for only in these first 4,096 bytes.
    head.resize(static_cast<std::size_t>(manifest.gcount()));
    return head.find("project(Tessaray") != std::string::npos;
}

// On Linux /proc/self/exe links to the running program. If it cannot be read, directory() goes on
// to the documents folder.
std::optional<fs::path> executableFolder() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

fs::path documentsLibrary() {
    const QStringList documents = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
    fs::path base;
    if (!documents.isEmpty() && !documents.first().isEmpty()) {
        base = fs::path(documents.first().toStdString());
    } else {
        // Used when Qt reports no documents folder; without HOME the base becomes "/Documents".
        const auto home = Environment::get("HOME");
        base = fs::path(home.value_or("/")) / "Documents";
    }
    return base / "Tessaray" / "Workflows";
}

// Returns the path even when the folder could not be created, so the failure shows when the caller
// uses it; list() then gives an empty result.
fs::path ensured(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

// Names are checked with both permissions off, step text with both on, so a line feed is valid in
// typed text but not in a name.
bool hasNoControlCharacters(std::string_view text, bool allowTabAndLineFeed, bool allowDelete) {
    // Every byte below 0x80 is a scalar of its own in UTF-8.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0x7F && !allowDelete) return false;
        if (byte < 0x20 && !(allowTabAndLineFeed && (byte == '\t' || byte == '\n'))) return false;
    }
    return true;
}

bool hasJSONExtension(const fs::path& path) { return asciiLowercased(path.extension().string()) == ".json"; }

// An absent coordinate fails, and so does NaN, since both comparisons with it are false. 0 and 1
// themselves pass.
bool isUnit(const std::optional<double>& value) { return value && *value >= 0 && *value <= 1; }

bool within(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high) {
    return value && *value >= low && *value <= high;
}

bool metadataIsValid(const Workflow& workflow) {
    // The name is judged without its surrounding white space, as fileStem() also trims it; a name
    // of spaces alone is therefore empty and refused.
    const std::string_view name = trimWhitespaceAndNewlines(workflow.name);
    if (!hasNoControlCharacters(name, false, false)) return false;
    if (workflow.version != 1) return false;
    if (name.empty() || name.size() > WorkflowStore::maxNameBytes ||
        GraphemeClusters::count(name) > WorkflowStore::maxNameCharacters)
        return false;
    if (workflow.createdAt.empty() || workflow.createdAt.size() > WorkflowStore::maxCreatedAtBytes ||
        !WorkflowDate::isValid(workflow.createdAt))
        return false;
    return !workflow.latencyP95Ms || within(workflow.latencyP95Ms, 0, WorkflowStore::maxLatencyMs);
}

// Running sums over the type steps of one workflow, so that many steps within their own limits
// still cannot exceed the total.
struct TextTotals {
    std::size_t characters = 0;
    std::size_t bytes = 0;
};

// Adds to the totals as it checks, so call it once for each step with the same totals object. The
// step that takes a sum past its limit is the one reported as invalid.
bool stepIsValid(const WorkflowStep& step, TextTotals& totals) {
    using Kind = WorkflowStep::Kind;
    switch (step.kind) {
    case Kind::tap: return isUnit(step.x) && isUnit(step.y);
    case Kind::swipe:
        return isUnit(step.x) && isUnit(step.y) && isUnit(step.x1) && isUnit(step.y1) &&
               within(step.ms, WorkflowStore::minSwipeMs, WorkflowStore::maxSwipeMs);
    case Kind::type: {
        // The time is optional here, unlike for swipes and waits: the recorder sets none for a
        // single character.
        if (!step.text || (step.ms && !within(step.ms, 0, WorkflowStore::maxTypeMs))) return false;
        const std::string& text = *step.text;
        if (!hasNoControlCharacters(text, true, true) || text.size() > WorkflowStore::maxStepTextBytes) return false;
        const std::size_t characters = GraphemeClusters::count(text);
        if (characters > WorkflowStore::maxStepTextCharacters) return false;
        totals.characters += characters;
        totals.bytes += text.size();
        return totals.characters <= WorkflowStore::maxTotalTextCharacters &&
               totals.bytes <= WorkflowStore::maxTotalTextBytes;
    }
    // The upper bounds are the largest values that the parameters of WorkflowStep::key() can hold.
    case Kind::key: return within(step.usage, 1, 65'535) && within(step.mods, 0, 255);
    case Kind::button: return step.name && WorkflowStore::allowedButtons().contains(*step.name);
    case Kind::wait: return within(step.ms, 0, WorkflowStore::maxWaitMs);
    }
    return false;
}

// Reads the whole regular file behind `fd`, refusing one above the size limit.
std::string readBounded(int fd, const fs::path& path) {
    // Asks about the open descriptor rather than the path, so the file checked is the file read.
    // Only a regular file has a size that can be relied on for the limit.
    struct stat info{};
    if (::fstat(fd, &info) != 0) throwErrno("fstat", path);
    if (!S_ISREG(info.st_mode)) throw WorkflowStoreError::invalidFile();
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > WorkflowStore::maxFileBytes)
        throw WorkflowStoreError::fileTooLarge();
    // One byte more than the limit shows a file that grew after the check.
    std::string bytes(WorkflowStore::maxFileBytes + 1, '\0');
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so it repeats until the end of the file or a
    // full buffer. A full buffer is one byte over the limit and is refused below.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("read", path);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > WorkflowStore::maxFileBytes) throw WorkflowStoreError::fileTooLarge();
    bytes.resize(filled);
    return bytes;
}

}  // namespace

// The exact, lower-case names that a stored button step may carry; stepIsValid() refuses any
// other.
const std::set<std::string, std::less<>>& WorkflowStore::allowedButtons() {
    static const std::set<std::string, std::less<>> names{"home", "lock", "apps", "cc", "volume-up", "volume-down",
                                                          "mute"};
    return names;
}

void WorkflowStore::setOnLibraryChanged(std::function<void()> callback) { libraryChanged() = std::move(callback); }

// The environment variable wins, then the Workflows folder of a source tree around the executable,
// then the documents folder. An empty variable counts as unset.
fs::path WorkflowStore::directory() {
    if (const auto configured = Environment::get("TESSARAY_WORKFLOWS_DIR"); configured && !configured->empty())
        return ensured(fs::path(*configured));
    if (const auto folder = executableFolder())
        if (const auto development = developmentDirectory(*folder)) return ensured(*development);
    return ensured(documentsLibrary());
}

// Looks at `folder` and its ancestors, 12 folders at most. From /src/app/build/bin with the
// manifest and Workflows in /src/app, the third folder examined matches. A manifest without a
// Workflows folder beside it does not end the search.
std::optional<fs::path> WorkflowStore::developmentDirectory(const fs::path& folder) {
    fs::path current = folder;
    for (int examined = 0; examined < 12; ++examined) {
        std::error_code error;
        if (holdsProjectManifest(current) && fs::is_directory(current / "Workflows", error)) return current / "Workflows";
        const fs::path parent = current.parent_path();
        // The parent of the root is the root itself, so the climb has reached the top.
        if (parent == current) break;
        current = parent;
    }
    return std::nullopt;
}

// Turns a name into a file name without its extension, limited in characters and then in bytes. A
// slash left in would make url() point into a subfolder. "a/b", "a:b" and "a-b" all give the stem
// "a-b".
std::string WorkflowStore::fileStem(std::string_view name) {
    std::string stem(trimWhitespaceAndNewlines(name));
    std::replace(stem.begin(), stem.end(), '/', '-');
    std::replace(stem.begin(), stem.end(), ':', '-');
    if (stem.empty()) return "Workflow";
    stem = GraphemeClusters::cut(stem, maxNameCharacters);
    if (stem.size() <= maxStemBytes) return stem;
    // The most characters that fit the byte limit.
    std::size_t low = 0;
    std::size_t high = maxNameCharacters;
    // Binary search in which a cut to `low` characters fits and one to more than `high` does not.
    // The middle rounds up: with low 4 and high 5, rounding down would give 4 again and never end.
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (GraphemeClusters::cut(stem, middle).size() <= maxStemBytes)
            low = middle;
        else
            high = middle - 1;
    }
    stem = GraphemeClusters::cut(stem, low);
    // When the first character alone exceeds the byte limit, low stays 0 and the cut is empty.
    return stem.empty() ? "Workflow" : stem;
}

fs::path WorkflowStore::url(std::string_view name) { return directory() / (fileStem(name) + ".json"); }

// Newest first, judged by name and time alone. The files are not opened, so a listed one can still
// fail to load.
std::vector<fs::path> WorkflowStore::list() {
    struct Entry {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator folder(directory(), error);
    if (error) return {};
    for (const fs::directory_iterator end; folder != end; folder.increment(error)) {
        if (error) return {};
        const fs::path& path = folder->path();
        const std::string fileName = path.filename().string();
        if (fileName.starts_with('.')) continue;
        if (!hasJSONExtension(path)) continue;
        std::error_code timeError;
        auto modified = folder->last_write_time(timeError);
        // A file whose time cannot be read stays in the list but sorts last.
        if (timeError) modified = fs::file_time_type::min();
        entries.push_back({path, modified});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    std::vector<fs::path> paths;
    // The limit applies after sorting, so it is the oldest files that drop out.
    for (std::size_t index = 0; index < entries.size() && index < maxListedFiles; ++index)
        paths.push_back(std::move(entries[index].path));
    return paths;
}

// Checks the path as text first, then again with links resolved. Callers must go on with the
// returned path, not the candidate. A file that does not exist throws filesystem_error from lstat.
fs::path WorkflowStore::validatedManagedFileURL(const fs::path& candidate) {
    const fs::path root = standardized(directory());
    const fs::path standard = standardized(candidate);
    if (!isInside(standard, root)) throw WorkflowStoreError::importBlocked();
    struct stat info{};
    if (::lstat(standard.c_str(), &info) != 0) throwErrno("lstat", standard);
    if (S_ISLNK(info.st_mode)) throw WorkflowStoreError::invalidFile();
    // lstat looks only at the last component. If "sub" in the folder links to /other, "sub/a.json"
    // passes the first check but resolves to /other/a.json and is refused here. The root is
    // resolved too, as it may itself be reached through a link.
    const fs::path resolvedRoot = standardized(fs::canonical(root));
    const fs::path resolved = standardized(fs::canonical(standard));
    if (!isInside(resolved, resolvedRoot)) throw WorkflowStoreError::importBlocked();
    return resolved;
}

Workflow WorkflowStore::load(const fs::path& location) {
    const fs::path resolved = validatedManagedFileURL(location);
    // No following of a link swapped in since the check, and no wait on a FIFO.
    UniqueFd file(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        // ELOOP is how open reports a link in the last component under O_NOFOLLOW.
        if (errno == ELOOP) throw WorkflowStoreError::invalidFile();
        throwErrno("open", resolved);
    }
    const std::string bytes = readBounded(file.get(), resolved);
    file.reset();
    Workflow workflow = WorkflowCoding::decode(bytes);
    // A file can be edited outside the application, so decoded contents must meet the same limits
    // as a workflow being saved.
    validate(workflow);
    return workflow;
}

fs::path WorkflowStore::save(const Workflow& workflow) {
    validate(workflow);
    const std::string data = WorkflowCoding::encode(workflow);
    // The limits on step text do not bound the encoded size, as JSON escapes lengthen it: a line
    // feed takes two bytes. load() would refuse a larger file.
    if (data.size() > maxFileBytes) throw WorkflowStoreError::fileTooLarge();
    const fs::path destination = url(workflow.name);
    writeFileAtomically(destination, data);
    // Works on a copy, so the callback may replace itself through setOnLibraryChanged() while it
    // runs.
    if (const auto callback = libraryChanged()) callback();
    return destination;
}

fs::path WorkflowStore::exportNamed(std::string_view name, const fs::path& destination) {
    // Exports what is stored under the name, decoded, validated and encoded again, rather than a
    // copy of the file's bytes.
    const Workflow workflow = load(url(name));
    const std::string data = WorkflowCoding::encode(workflow);
    // A destination ending in .json is the file itself; any other is taken as a folder, so "out"
    // with the name "Morning" gives "out/Morning.json".
    const fs::path target = hasJSONExtension(destination) ? destination : destination / (fileStem(name) + ".json");
    writeFileAtomically(target, data);
    return target;
}

// The file is not decoded, so one with damaged contents can be removed as well.
fs::path WorkflowStore::remove(std::string_view name) {
    const fs::path resolved = validatedManagedFileURL(url(name));
    struct stat info{};
    if (::lstat(resolved.c_str(), &info) != 0) throwErrno("lstat", resolved);
    // A folder may also carry a name ending in .json; only regular files are unlinked.
    if (!S_ISREG(info.st_mode)) throw WorkflowStoreError::invalidFile();
    if (::unlink(resolved.c_str()) != 0) throwErrno("unlink", resolved);
    return resolved;
}

// Throws at the first problem found: metadata, then the number of steps, then each step in order.
// Step numbers in the error count from 1.
void WorkflowStore::validate(const Workflow& workflow) {
    if (!metadataIsValid(workflow)) throw WorkflowStoreError::invalidWorkflow();
    if (workflow.steps.size() > maxSteps) throw WorkflowStoreError::tooManySteps();
    TextTotals totals;
    for (std::size_t index = 0; index < workflow.steps.size(); ++index)
        if (!stepIsValid(workflow.steps[index], totals)) throw WorkflowStoreError::invalidStep(index + 1);
}

}  // namespace tessaray
