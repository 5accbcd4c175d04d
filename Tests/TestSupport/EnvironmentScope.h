#pragma once

#include "Support/Environment.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace tessaray::testing {

// Changes environment variables for a test and puts every one it touched back as it was when it
// goes away.
class EnvironmentScope {
public:
    EnvironmentScope() = default;
    // Remembers `names` and unsets them.
    explicit EnvironmentScope(std::initializer_list<const char*> names) {
        for (const char* name : names) set(name, std::nullopt);
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }

    // Sets `name` to `value`, or unsets it for none.
    void set(const std::string& name, const std::optional<std::string>& value) {
        saved_.try_emplace(name, Environment::get(name));
        apply(name, value);
    }
    // Sets `name`, or unsets it when `value` is empty.
    void assign(const std::string& name, const std::string& value) {
        set(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            Environment::set(name, *value);
        else
            Environment::unset(name);
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessaray::testing
