#pragma once

#include "DefaultsValue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tessaray {

// A change the store refused; the store and its file are as they were.
class UserDefaultsError : public std::runtime_error {
public:
    enum class Kind {
        // The file would grow past the size the store reads back.
        tooLarge,
    };
    // `key` names the refused change in what(), for the logs.
    UserDefaultsError(Kind kind, const std::string& key);
    Kind kind() const { return kind_; }
    // The text shown to the user.
    std::string description() const;

private:
    Kind kind_;
};

// The user's defaults: a typed key-value store kept in memory and, for a persistent store,
// written to one JSON file after every change (through a temporary file and a rename, so the
// file is always either the old or the new content). A write puts the keys this store changed
// onto what the file holds at that moment, under a lock on the file's folder, so that two
// programs on one settings folder keep each other's changes. The file is written compactly and
// never past maxFileBytes: a change that would take it there is refused with UserDefaultsError,
// so that every file written is one the next start reads. Safe to use from any thread.
class UserDefaults {
public:
    using ObserverId = std::uint64_t;
    // Called with the changed key after every set() or remove(), on the thread that made the
    // change, with no lock held.
    using Observer = std::function<void(const std::string& key)>;

    // A file larger than this, or nested deeper than outside JSON may be, is not read.
    static constexpr std::uintmax_t maxFileBytes = 1024 * 1024;
    // A file that cannot be read is kept under "<file>.corrupt", or ".corrupt.2" and so on up to
    // this many, never replacing an earlier one.
    static constexpr int keptCopies = 5;

    // A store loaded from `file` now (empty when the file does not exist) and written back to it.
    // A file that cannot be read as a store is kept for the user: moved aside to the first free
    // "<file>.corrupt…" name, and the store starts empty; with no free name it stays where it is
    // and this store never writes it. Either is said once on standard error. The folder is the
    // store's own: temporaries that an interrupted write left there are removed.
    static std::shared_ptr<UserDefaults> persistent(std::filesystem::path file);
    // A store that lives only in memory (tests).
    static std::shared_ptr<UserDefaults> inMemory();

    // $XDG_CONFIG_HOME/Tessaray/UserDefaults.json; ~/.config when XDG_CONFIG_HOME is unset or
    // not an absolute path.
    static std::filesystem::path standardFilePath();
    // The process-wide store: the persistent store at standardFilePath(), unless one was
    // installed with setStandard().
    static std::shared_ptr<UserDefaults> standard();
    // Replaces the process-wide store (tests); none goes back to the file at the next standard().
    static void setStandard(std::shared_ptr<UserDefaults> defaults);

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::optional<DefaultsValue> object(std::string_view key) const;
    // The stored value when it has that kind; none when absent or of another kind.
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> floating(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<DefaultsData> data(std::string_view key) const;
    std::map<std::string, DefaultsValue, std::less<>> snapshot() const;

    // For a persistent store, both throw UserDefaultsError (and change nothing) when the file
    // would grow past maxFileBytes.
    void set(const std::string& key, DefaultsValue value);
    void setInteger(const std::string& key, std::int64_t value) { set(key, DefaultsValue(value)); }
    void setFloating(const std::string& key, double value) { set(key, DefaultsValue(value)); }
    void setBoolean(const std::string& key, bool value) { set(key, DefaultsValue(value)); }
    void setString(const std::string& key, std::string value) { set(key, DefaultsValue(std::move(value))); }
    void setData(const std::string& key, DefaultsData value) { set(key, DefaultsValue(std::move(value))); }
    void remove(const std::string& key);

    // Values by key; none: absent, or removed.
    using Values = std::map<std::string, std::optional<DefaultsValue>, std::less<>>;
    // Given the current values of the keys asked for, the keys to change and their new values.
    using Update = std::function<Values(const Values& current)>;
    // A change made on the values as they are now: for a persistent store, as the file holds them
    // (read under its lock, so another program's change since this store read the file is what
    // `change` sees and is not written back over), else as this store holds them. Everything
    // `change` answers is written at once. Throws UserDefaultsError as set() does, or what
    // `change` throws, changing nothing.
    void update(const std::vector<std::string>& keys, const Update& change);

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    // The file behind a persistent store.
    const std::optional<std::filesystem::path>& file() const { return file_; }

private:
    explicit UserDefaults(std::optional<std::filesystem::path> file);
    void load();
    // Applies the change in memory and, for a persistent store, to the file.
    void apply(const std::vector<std::string>& keys, const Update& change);
    Values currentInMemory(const std::vector<std::string>& keys) const;
    // Tells the observers, with no lock held.
    void changed(const std::string& key);
    // Makes `change` on what the file holds now and writes it with `changes` (those still pending)
    // onto the file; `result` is what `change` answered. False when the file could not be read
    // (`result` stays none) or the system refused the write (the changes stay pending). Throws
    // UserDefaultsError when the file would be too large. Called with writeMutex_ held.
    bool write(const std::vector<std::string>& keys, const Update& change, Values& changes, std::optional<Values>& result);
    // Puts an unreadable file aside; false when it had to stay. Says which, once.
    bool keepAside(const std::string& why);

    const std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue, std::less<>> values_;
    // The keys changed since the last write that reached the file, with their values; none:
    // removed. Changed only with writeMutex_ held.
    std::map<std::string, std::optional<DefaultsValue>, std::less<>> pending_;
    // False once an unreadable file had to stay where it is: it is never overwritten.
    bool writable_ = true;
    std::map<ObserverId, Observer> observers_;
    ObserverId nextObserver_ = 1;
    // Serialises the changes of a persistent store with their writes; held across the write,
    // never while values_ is locked.
    std::mutex writeMutex_;
};

}  // namespace tessaray
