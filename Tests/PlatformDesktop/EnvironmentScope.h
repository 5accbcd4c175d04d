#pragma once

#include "Support/Environment.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace tessaray::testing {

// Remembers the given variables, unsets them, and puts them back as they were when it goes away.
class EnvironmentScope {
public:
    explicit EnvironmentScope(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            saved_[name] = Environment::get(name);
            Environment::unset(name);
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                Environment::set(name, *value);
            } else {
                Environment::unset(name);
            }
        }
    }
    // Sets `name`, or unsets it when `value` is empty.
    static void assign(const std::string& name, const std::string& value) {
        if (value.empty()) {
            Environment::unset(name);
        } else {
            Environment::set(name, value);
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessaray::testing
