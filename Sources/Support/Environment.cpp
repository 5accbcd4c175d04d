/*
 * Puts getenv, setenv, unsetenv and the walk over `environ` behind one mutex, so that these
 * functions never see each other's changes half made. Code that calls the C functions directly is
 * not covered by it.
 */
#include "Environment.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tessaray {

namespace {
std::mutex& environmentMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

std::optional<std::string> Environment::get(const std::string& name) {
    std::lock_guard lock(environmentMutex());
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    // Copied while still locked, since a later set() may invalidate the text.
    return std::string(value);
}

void Environment::set(const std::string& name, const std::string& value) {
    std::lock_guard lock(environmentMutex());
    ::setenv(name.c_str(), value.c_str(), 1);
}

void Environment::unset(const std::string& name) {
    std::lock_guard lock(environmentMutex());
    ::unsetenv(name.c_str());
}

std::map<std::string, std::string> Environment::snapshot() {
    std::lock_guard lock(environmentMutex());
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // Splits at the first "=": "A=b=c" gives A and "b=c". Of two entries with the same name
        // the first stays.
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

std::vector<std::string> Environment::childEnvironment(const std::map<std::string, std::string>& overrides) {
    auto variables = snapshot();
    // Overrides add or replace variables but cannot remove one; an empty value still gives
    // "NAME=".
    for (const auto& [name, value] : overrides) variables[name] = value;
    std::vector<std::string> result;
    result.reserve(variables.size());
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

}  // namespace tessaray
