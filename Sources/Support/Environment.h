#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// The process environment behind one lock. Reads return copies; child processes get an explicit
// environment from snapshot() instead of inheriting one that another thread may be changing.
class Environment {
public:
    static std::optional<std::string> get(const std::string& name);
    static void set(const std::string& name, const std::string& value);
    static void unset(const std::string& name);
    // Every variable as it stands now.
    static std::map<std::string, std::string> snapshot();
    // The snapshot as "NAME=value" entries, with `overrides` applied, for execve().
    static std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides = {});
};

}  // namespace tessaray
