#include "UserDefaults.h"

#include "Support/AtomicFile.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace tessaray {

namespace {

// A defaults file is small; anything larger is not ours.
constexpr std::uintmax_t maxFileBytes = 8 * 1024 * 1024;
constexpr int fileVersion = 1;

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const DefaultsData& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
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
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=') return std::nullopt;
        std::uint32_t chunk = 0;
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

nlohmann::json encode(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::int64_t>) {
                return {{"integer", v}};
            } else if constexpr (std::is_same_v<V, double>) {
                // JSON has no infinities or NaN.
                if (std::isnan(v)) return {{"floating", "nan"}};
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

std::optional<DefaultsValue> decode(const nlohmann::json& entry) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    // The iterator, not a proxy temporary from items(), owns the key and value we read.
    const auto only = entry.begin();
    const std::string& kind = only.key();
    const nlohmann::json& value = only.value();
    if (kind == "integer" && value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return DefaultsValue(value.get<std::int64_t>());
    }
    if (kind == "floating") {
        if (value.is_number()) return DefaultsValue(value.get<double>());
        if (value == "nan") return DefaultsValue(std::nan(""));
        if (value == "inf") return DefaultsValue(HUGE_VAL);
        if (value == "-inf") return DefaultsValue(-HUGE_VAL);
        return std::nullopt;
    }
    if (kind == "boolean" && value.is_boolean()) return DefaultsValue(value.get<bool>());
    if (kind == "string" && value.is_string()) return DefaultsValue(value.get<std::string>());
    if (kind == "data" && value.is_string()) {
        if (auto bytes = base64Decode(value.get_ref<const std::string&>())) return DefaultsValue(std::move(*bytes));
    }
    return std::nullopt;
}

// The folder is made private when we create it: settings are the user's own business.
void ensureFolder(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::exists(folder)) return;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

std::mutex standardMutex;
std::shared_ptr<UserDefaults> standardDefaults;

}  // namespace

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

std::shared_ptr<UserDefaults> UserDefaults::persistent(std::filesystem::path file) {
    std::shared_ptr<UserDefaults> defaults(new UserDefaults(std::move(file)));
    defaults->load();
    return defaults;
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::nullopt));
}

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

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardDefaults) standardDefaults = persistent(standardFilePath());
    return standardDefaults;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(standardMutex);
    standardDefaults = std::move(defaults);
}

void UserDefaults::load() {
    const auto& path = *file_;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    const auto moveAside = [&](const std::string& why) {
        const auto aside = path.string() + ".corrupt";
        std::error_code ignored;
        std::filesystem::rename(path, aside, ignored);
        writeStderrLine("UserDefaults: " + path.string() + " " + why + "; moved to " + aside + ", starting empty");
    };
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        writeStderrLine("UserDefaults: cannot read " + path.string() + ": " + error.message());
        return;
    }
    if (size > maxFileBytes) {
        moveAside("is too large");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        writeStderrLine("UserDefaults: cannot read " + path.string());
        return;
    }
    const auto document = nlohmann::json::parse(contents, nullptr, false);
    if (!document.is_object() || !document.contains("values") || !document["values"].is_object()) {
        moveAside("is not a defaults file");
        return;
    }
    std::size_t skipped = 0;
    for (const auto& [key, entry] : document["values"].items()) {
        if (auto value = decode(entry))
            values_.insert_or_assign(key, std::move(*value));
        else
            ++skipped;
    }
    if (skipped > 0) {
        char count[24];
        const auto end = std::to_chars(count, count + sizeof count, skipped).ptr;
        writeStderrLine("UserDefaults: skipped " + std::string(count, end) + " unreadable entries in " + path.string());
    }
}

std::optional<DefaultsValue> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

namespace {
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

void UserDefaults::set(const std::string& key, DefaultsValue value) {
    {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(key, std::move(value));
        ++generation_;
    }
    changed(key);
}

void UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (values_.erase(key) == 0) return;
        ++generation_;
    }
    changed(key);
}

void UserDefaults::changed(const std::string& key) {
    persist();
    std::map<ObserverId, Observer> observers;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
    }
    for (const auto& [id, observer] : observers) observer(key);
}

void UserDefaults::persist() {
    if (!file_) return;
    std::lock_guard writing(writeMutex_);
    std::map<std::string, DefaultsValue, std::less<>> values;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // A later change already wrote this one along with itself.
        if (generation_ == writtenGeneration_) return;
        values = values_;
        generation = generation_;
    }
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, value] : values) entries[key] = encode(value);
    const nlohmann::json document = {{"version", fileVersion}, {"values", std::move(entries)}};
    try {
        ensureFolder(file_->parent_path());
        // Invalid UTF-8 in a key or string is written replaced rather than failing the whole file.
        writeFileAtomically(*file_, document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } catch (const std::filesystem::filesystem_error& error) {
        writeStderrLine(std::string("UserDefaults: cannot write ") + file_->string() + ": " + error.what());
        return;
    }
    std::lock_guard lock(mutex_);
    writtenGeneration_ = generation;
}

UserDefaults::ObserverId UserDefaults::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    const auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void UserDefaults::removeObserver(ObserverId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

}  // namespace tessaray
