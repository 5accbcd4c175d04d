/*
 * Keeps typed settings in memory and, when the store has a file, in a JSON file that other
 * programs may write too. Reads are answered from memory alone. Each change goes through apply(),
 * which merges it onto the file's present contents under the folder's lock, then updates memory
 * and then tells the observers with no lock held. Changes that could not be written wait in
 * pending_ and go out with the next successful write. Locks are taken in the order writeMutex_,
 * folder lock, mutex_, the last for short moments and never across file access or a change
 * callback.
 */
#include "UserDefaults.h"

#include "Support/AtomicFile.h"
#include "Support/Environment.h"
#include "Support/JSONText.h"
#include "Support/StderrLine.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace tessaray {

namespace {

// Written into each file; reading goes by the "values" object alone.
constexpr int fileVersion = 1;

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every three bytes become four characters, with '=' for those a short last group lacks. The
// single byte 0x4D gives "TQ==".
std::string base64Encode(const DefaultsData& bytes) {
    std::string out;
    // Rounded up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero bits.
        const std::uint32_t chunk = (std::uint32_t(bytes[i]) << 16) |
                                    (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                                    (i + 2 < bytes.size() ? std::uint32_t(bytes[i + 2]) : 0);
        out += base64Alphabet[(chunk >> 18) & 63];
        out += base64Alphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? base64Alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64Alphabet[chunk & 63] : '=';
    }
    return out;
}

// Strict: a length that is no multiple of four, a line break or a character outside the alphabet
// gives nothing instead of partial data. Empty text is valid and gives empty data.
std::optional<DefaultsData> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    DefaultsData out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is looked for in the last group alone; an '=' anywhere earlier fails in
        // sextet().
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // One '=' must be the fourth character. "TQ=A" also counts one, but in third place, and is
        // refused.
        if (padding == 1 && text[i + 2] == '=') return std::nullopt;
        std::uint32_t chunk = 0;
        // The first character lands in bits 18 to 23, the next six bits lower. For "TQ==" that is
        // 19 << 18 | 16 << 12 = 0x4D0000, whose top byte is the 0x4D that was encoded.
        for (int j = 0; j < 4 - padding; ++j) {
            const int value = sextet(text[i + j]);
            if (value < 0) return std::nullopt;
            chunk |= std::uint32_t(value) << (18 - 6 * j);
        }
        out.push_back(static_cast<std::uint8_t>(chunk >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
    }
    return out;
}

// Writes an object with a single member that names the kind, such as {"integer": 1} or {"boolean":
// true}, which is how decode() can restore exactly the type that was stored.
nlohmann::json encode(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::int64_t>) {
                return {{"integer", v}};
            } else if constexpr (std::is_same_v<V, double>) {
                // JSON has no infinities or NaN.
                if (std::isnan(v)) return {{"floating", "nan"}};
                // Stored as text under the same kind; decode() knows these three words.
                if (std::isinf(v)) return {{"floating", v > 0 ? "inf" : "-inf"}};
                return {{"floating", v}};
            } else if constexpr (std::is_same_v<V, bool>) {
                return {{"boolean", v}};
            } else if constexpr (std::is_same_v<V, std::string>) {
                return {{"string", v}};
            } else {
                return {{"data", base64Encode(v)}};
            }
        },
        value);
}

// Gives nothing for any entry that encode() could not have meant: no object, several members, an
// unknown kind or a value that does not fit its kind. Callers treat such an entry as absent.
std::optional<DefaultsValue> decode(const nlohmann::json& entry) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    // The iterator, not a proxy temporary from items(), owns the key and value we read.
    const auto only = entry.begin();
    const std::string& kind = only.key();
    const nlohmann::json& value = only.value();
    if (kind == "integer" && value.is_number_integer()) {
        // The JSON library reads 9223372036854775808 as unsigned, and converting it would turn it
        // negative.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return DefaultsValue(value.get<std::int64_t>());
    }
    if (kind == "floating") {
        // Takes whole numbers too, so {"floating": 1} reads as 1.0; the kind's name decides, not
        // the way the number is written.
        if (value.is_number()) return DefaultsValue(value.get<double>());
        if (value == "nan") return DefaultsValue(std::nan(""));
        if (value == "inf") return DefaultsValue(HUGE_VAL);
        if (value == "-inf") return DefaultsValue(-HUGE_VAL);
        return std::nullopt;
    }
    if (kind == "boolean" && value.is_boolean()) return DefaultsValue(value.get<bool>());
    if (kind == "string" && value.is_string()) return DefaultsValue(value.get<std::string>());
    if (kind == "data" && value.is_string()) {
        // Data that is not valid base64 falls through to the refusal below.
        if (auto bytes = base64Decode(value.get_ref<const std::string&>())) return DefaultsValue(std::move(*bytes));
    }
    return std::nullopt;
}

// The folder is made private when we create it: settings are the user's own business.
void ensureFolder(const std::filesystem::path& folder) {
    // A folder that already exists keeps the permissions it has. Failures throw filesystem_error,
    // which write() catches.
    if (folder.empty() || std::filesystem::exists(folder)) return;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// What the file holds now: nothing, its entries, or why it is not read.
struct FileContents {
    // The last two differ in what may follow: a refused file was reached but is no defaults file,
    // so it can be moved aside and replaced, while a failed one may hold good settings and must
    // not be written over.
    enum class State { absent, read, refused, failed };
    State state = State::absent;
    nlohmann::json values;  // `read`: the "values" object, entries as they are
    std::string why;        // `refused`: what is wrong with it; `failed`: the system's message
};

// Reports every outcome through the state instead of throwing for a bad file. Callers hold the
// folder's lock, so that the file does not change between the size check and the read through a
// program that honours the lock.
FileContents readDefaultsFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (error) return {FileContents::State::failed, {}, error.message()};
        return {};
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error) return {FileContents::State::failed, {}, error.message()};
    // A defaults file is small; anything larger is not ours.
    if (size > UserDefaults::maxFileBytes) return {FileContents::State::refused, {}, "is too large"};
    std::ifstream in(path, std::ios::binary);
    std::string contents;
    contents.resize(static_cast<std::size_t>(size));
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Reaching the end early is no failure: the text is cut to what was read, and the parser
    // judges it.
    if (!in && !in.eof()) return {FileContents::State::failed, {}, "cannot read it"};
    contents.resize(static_cast<std::size_t>(in.gcount()));
    nlohmann::json document;
    try {
        document = JSONText::read(contents);
    } catch (const JSONText::ReadError& failure) {
        return {FileContents::State::refused, {},
                failure.kind() == JSONText::ReadError::Kind::tooDeep ? "is nested too deeply" : "is not a defaults file"};
    }
    if (!document.is_object() || !document.contains("values") || !document["values"].is_object())
        return {FileContents::State::refused, {}, "is not a defaults file"};
    return {FileContents::State::read, std::move(document["values"]), {}};
}

// Holds the folder's lock, shared by every store on a file in it, while it lives; without one (the
// folder cannot be opened) writes go on unlocked, as before any other program came along.
class FolderLock {
public:
    // The folder is locked and not the file, since the file may not exist yet or may be moved
    // aside while the lock is held. An empty path means a bare file name, whose folder is the
    // current one. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
    // with it the lock.
    explicit FolderLock(const std::filesystem::path& folder)
        : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        // A signal can interrupt the wait, which is then taken up again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        // Closing the descriptor gives up the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// Guards the shared pointer below, not the store it points to.
std::mutex standardMutex;
std::shared_ptr<UserDefaults> standardDefaults;

}  // namespace

// The text for logs names the key; the sentence for the user comes from description().
UserDefaultsError::UserDefaultsError(Kind kind, const std::string& key)
    : std::runtime_error("UserDefaults: " + key + " not saved"), kind_(kind) {}

std::string UserDefaultsError::description() const {
    switch (kind_) {
    // There is no default case, so a compiler can point out a kind added later without a text.
    case Kind::tooLarge: break;
    }
    return "Settings not saved: the settings file would grow past 1 MiB.";
}

// Without a file the store lives in memory. The constructor reads nothing; persistent() calls
// load() for that.
UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

// load() runs before anyone else has the pointer, which is why it may touch the members without
// mutex_.
std::shared_ptr<UserDefaults> UserDefaults::persistent(std::filesystem::path file) {
    std::shared_ptr<UserDefaults> defaults(new UserDefaults(std::move(file)));
    defaults->load();
    return defaults;
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::nullopt));
}

// With XDG_CONFIG_HOME=/srv/cfg the result is /srv/cfg/Tessaray/UserDefaults.json; with
// HOME=/home/user alone it is /home/user/.config/Tessaray/UserDefaults.json. A relative or empty
// XDG_CONFIG_HOME is passed over, and without a usable HOME the account's password entry supplies
// the folder. Creates nothing.
std::filesystem::path UserDefaults::standardFilePath() {
    std::filesystem::path config;
    if (const auto xdg = Environment::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        config = *xdg;
    } else {
        std::string home;
        if (const auto variable = Environment::get("HOME"); variable && !variable->empty()) {
            home = *variable;
        } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
            home = entry->pw_dir;
        }
        config = std::filesystem::path(home) / ".config";
    }
    return config / "Tessaray" / "UserDefaults.json";
}

// The store is made on first use and with the mutex held, so that two threads asking at once share
// one store and the file is loaded once.
std::shared_ptr<UserDefaults> UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardDefaults) standardDefaults = persistent(standardFilePath());
    return standardDefaults;
}

// Called before the first standard(), it keeps the standard file from being read at all. Null
// makes the next standard() load that file anew. Code that already holds the earlier store keeps
// using it.
void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(standardMutex);
    standardDefaults = std::move(defaults);
}

void UserDefaults::load() {
    const auto& path = *file_;
    std::error_code error;
    // Without the folder there can be no file. It is not created here, so merely reading settings
    // leaves nothing on disk.
    if (!path.parent_path().empty() && !std::filesystem::exists(path.parent_path(), error)) return;
    const FolderLock lock(path.parent_path());
    // Every write to this folder holds its lock, so a temporary seen now is one a killed write left.
    removeAtomicTemporaries(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    const FileContents contents = readDefaultsFile(path);
    switch (contents.state) {
    case FileContents::State::absent: return;
    case FileContents::State::refused:
        // Saving stays possible when the bad file was moved out of the way, since its name is then
        // free.
        writable_ = keepAside(contents.why);
        return;
    case FileContents::State::failed:
        // What cannot be read is not overwritten either.
        writable_ = false;
        writeStderrLine("UserDefaults: cannot read " + path.string() + ": " + contents.why +
                        "; starting with defaults, and changes are not saved in this run");
        return;
    case FileContents::State::read: break;
    }
    // Skipped entries are missing from memory but stay in the file: write() starts from the file's
    // own entries and touches the changed keys alone.
    std::size_t skipped = 0;
    for (const auto& [key, entry] : contents.values.items()) {
        if (auto value = decode(entry))
            values_.insert_or_assign(key, std::move(*value));
        else
            ++skipped;
    }
    if (skipped > 0) {
        // Room for any 64-bit count, which has at most 20 digits.
        char count[24];
        const auto end = std::to_chars(count, count + sizeof count, skipped).ptr;
        writeStderrLine("UserDefaults: skipped " + std::string(count, end) + " unreadable entries in " + path.string());
    }
}

// Moves the file to the first free name: ".corrupt" is added, then ".corrupt.2" and so on up to
// keptCopies. True means that the path is free for a new file, false that the old one is still
// there and must not be written over. Callers hold the folder's lock.
bool UserDefaults::keepAside(const std::string& why) {
    const std::string path = file_->string();
    for (int copy = 1; copy <= keptCopies; ++copy) {
        const std::string aside = path + ".corrupt" + (copy > 1 ? "." + std::to_string(copy) : std::string());
        std::error_code error;
        // symlink_status looks at the name itself, so a link that points nowhere counts as taken
        // too. The check matters because rename() would replace an existing file without asking.
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, error))) continue;
        std::filesystem::rename(path, aside, error);
        if (error) break;
        writeStderrLine("UserDefaults: " + path + " " + why + "; moved to " + aside + ", starting with defaults");
        return true;
    }
    writeStderrLine("UserDefaults: " + path + " " + why +
                    "; kept as it is, starting with defaults, and changes are not saved in this run");
    return false;
}

// Returns a copy, so the result stays valid whatever other threads change afterwards.
std::optional<DefaultsValue> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

namespace {
// Never converts: a key that holds the integer 1 gives nothing when asked for as floating or
// boolean, just as a missing key does.
template <class T>
std::optional<T> ofKind(const std::optional<DefaultsValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* typed = std::get_if<T>(&*value)) return *typed;
    return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const { return ofKind<std::int64_t>(object(key)); }
std::optional<double> UserDefaults::floating(std::string_view key) const { return ofKind<double>(object(key)); }
std::optional<bool> UserDefaults::boolean(std::string_view key) const { return ofKind<bool>(object(key)); }
std::optional<std::string> UserDefaults::string(std::string_view key) const { return ofKind<std::string>(object(key)); }
std::optional<DefaultsData> UserDefaults::data(std::string_view key) const { return ofKind<DefaultsData>(object(key)); }

std::map<std::string, DefaultsValue, std::less<>> UserDefaults::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// apply() calls the change no more than once, which is what allows the value to be moved out of
// the lambda.
void UserDefaults::set(const std::string& key, DefaultsValue value) {
    apply({key}, [&](const Values&) { return Values{{key, std::move(value)}}; });
}

// A key this store does not hold causes no write and no notification. The lock ends before
// apply(), which takes it again itself.
void UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (!values_.contains(key)) return;
    }
    apply({key}, [&](const Values&) { return Values{{key, std::nullopt}}; });
}

// `change` receives the current value of each key, empty for an absent one, and returns the new
// values, empty meaning removal. It runs while writeMutex_ is held, so two updates on this store
// cannot both start from the same old value.
void UserDefaults::update(const std::vector<std::string>& keys, const Update& change) { apply(keys, change); }

// Each key asked for is in the result; an empty value says that it is not set.
UserDefaults::Values UserDefaults::currentInMemory(const std::vector<std::string>& keys) const {
    std::lock_guard lock(mutex_);
    Values current;
    for (const auto& key : keys) {
        const auto found = values_.find(key);
        current.insert_or_assign(key, found == values_.end() ? std::nullopt : std::optional(found->second));
    }
    return current;
}

// Writes the file first and changes memory second, so the exception for a file grown too large
// leaves the store as it was. Any other failed write still changes memory: the value holds for
// this run and waits in pending_.
void UserDefaults::apply(const std::vector<std::string>& keys, const Update& change) {
    std::optional<Values> result;
    // Needs `result` to be filled and mutex_ to be held by the caller.
    const auto applyInMemory = [&] {
        for (const auto& [key, value] : *result) {
            if (value)
                values_.insert_or_assign(key, *value);
            else
                values_.erase(key);
        }
    };
    if (!file_) {
        // One change at a time, so that each is made on the one before.
        std::lock_guard writing(writeMutex_);
        // Runs before the lock below, because currentInMemory() takes mutex_ itself.
        result = change(currentInMemory(keys));
        std::lock_guard lock(mutex_);
        applyInMemory();
    } else {
        std::lock_guard writing(writeMutex_);
        bool writable = false;
        // A working copy of what earlier writes left over, to which this change is added. If a
        // write of "a" failed and "b" is set next, both go into the file together; success clears
        // pending_, failure stores the longer list.
        auto changes = [&] {
            std::lock_guard lock(mutex_);
            writable = writable_;
            return pending_;
        }();
        // Throws before anything changed when the file would be too large.
        const bool written = writable && write(keys, change, changes, result);
        // The file could not be read: the change is made on what this store holds.
        if (!result) {
            result = change(currentInMemory(keys));
            // Recorded although nothing was written, so that pending_ knows about the change.
            for (const auto& [key, value] : *result) changes.insert_or_assign(key, value);
        }
        std::lock_guard lock(mutex_);
        applyInMemory();
        if (written)
            pending_.clear();
        else
            pending_ = std::move(changes);
    }
    // Both locks are free again here, so an observer may read or change the store. It is told of
    // each key the change returned, even if the value is the same as before.
    for (const auto& [key, value] : *result) changed(key);
}

// Works on a copy, so observers can be added or removed from within a callback. One removed during
// the round may still be called once more.
void UserDefaults::changed(const std::string& key) {
    std::map<ObserverId, Observer> observers;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
    }
    for (const auto& [id, observer] : observers) observer(key);
}

// True means that the file now holds `changes` in full. On false, `result` tells the caller how
// far it got: empty when `change` was not called, filled when it was called and the saving failed
// afterwards. A file that would be too large throws instead.
bool UserDefaults::write(const std::vector<std::string>& keys, const Update& change, Values& changes,
                         std::optional<Values>& result) {
    std::map<std::string, DefaultsValue, std::less<>> values;
    {
        std::lock_guard lock(mutex_);
        values = values_;
    }
    // Final for this run: nothing sets writable_ back after load().
    const auto stopWriting = [this] {
        std::lock_guard lock(mutex_);
        writable_ = false;
    };
    try {
        // Comes before the lock, which needs an existing folder to open.
        ensureFolder(file_->parent_path());
        const FolderLock lock(file_->parent_path());
        // The changes go onto what the file holds now: another program on this folder may have
        // written keys of its own since this store read it.
        FileContents contents = readDefaultsFile(*file_);
        // Stays JSON throughout, so entries that decode() does not understand are carried over as
        // they are.
        nlohmann::json entries = nlohmann::json::object();
        switch (contents.state) {
        case FileContents::State::read: entries = std::move(contents.values); break;
        case FileContents::State::failed:
            // What cannot be read is not overwritten; said once, as at the start.
            writeStderrLine("UserDefaults: cannot read " + file_->string() + ": " + contents.why +
                            "; changes are not saved in this run");
            stopWriting();
            return false;
        case FileContents::State::refused:
            // After a successful move the file counts as absent, and the case below rebuilds it
            // from memory.
            if (!keepAside(contents.why)) {
                stopWriting();
                return false;
            }
            [[fallthrough]];
        case FileContents::State::absent:
            // Nothing to merge with: what this store holds is all there is.
            for (const auto& [storedKey, value] : values) entries[storedKey] = encode(value);
            break;
        }
        // The new values come from the file's, read under its lock, so that another program's
        // change made since this store read the file is not written back over; a change of ours
        // that has not reached the file yet is newer than the file's.
        Values current;
        // If memory says 1 but another program has since written 5, a change that adds one is
        // given 5 and yields 6.
        for (const auto& key : keys) {
            // A pending removal counts as well: its empty value hides the entry still in the file.
            if (const auto pending = changes.find(key); pending != changes.end()) {
                current.insert_or_assign(key, pending->second);
                continue;
            }
            const auto found = entries.find(key);
            current.insert_or_assign(key, found == entries.end() ? std::nullopt : decode(*found));
        }
        // From here on `result` is set, so apply() will not call `change` a second time even if
        // the write fails.
        result = change(current);
        for (const auto& [key, value] : *result) changes.insert_or_assign(key, value);
        // Covers changes left over from earlier failed writes along with the new ones.
        for (const auto& [changedKey, value] : changes) {
            if (value)
                entries[changedKey] = encode(*value);
            else
                entries.erase(changedKey);
        }
        const nlohmann::json document = {{"version", fileVersion}, {"values", std::move(entries)}};
        // Compact, so that what fits the bound when written is what is read back. Invalid UTF-8
        // in a key or string is written replaced rather than failing the whole file.
        std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += '\n';
        // Checked before the file is touched. `changes` is the caller's working copy, so the
        // exception leaves pending_ without this change.
        if (text.size() > maxFileBytes) throw UserDefaultsError(UserDefaultsError::Kind::tooLarge, keys.front());
        writeFileAtomically(*file_, text);
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        // writable_ stays as it is, so the next change tries again and brings this one along, for
        // example once a full disk has room.
        writeStderrLine(std::string("UserDefaults: cannot write ") + file_->string() + ": " + error.what());
        return false;
    }
}

// Ids count upwards and are not given out twice, so an old id cannot remove a newer observer.
// Observers run on the thread that makes the change.
UserDefaults::ObserverId UserDefaults::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    const auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

// An id that is unknown or already removed is ignored.
void UserDefaults::removeObserver(ObserverId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

}  // namespace tessaray
