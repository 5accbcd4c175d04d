#pragma once

#include "SecretStore.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessaray {

// Secrets kept in memory, for tests; a failure can be armed for every later call.
class InMemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

    // Every call fails with this error until it is cleared (none).
    void setFailure(std::optional<SecretStoreError> failure);
    // Items by service and account.
    std::map<std::pair<std::string, std::string>, std::string> items() const;
    // Calls made so far (failed ones included).
    std::size_t calls() const;

private:
    void enter();

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<SecretStoreError> failure_;
    std::size_t calls_ = 0;
};

}  // namespace tessaray
