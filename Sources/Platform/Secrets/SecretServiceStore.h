#pragma once

#include "SecretStore.h"

#include <chrono>
#include <memory>

namespace tessaray {

// The desktop's secret service (libsecret over D-Bus): one item per service and account in the
// default collection, under the schema "app.tessaray.GenericPassword" with the attributes
// "service" and "account", labelled "service/account". There is no fallback: without a secret
// service every call fails as `unavailable`.
//
// Nothing here ever asks the user to unlock: a locked item or default collection fails as
// `locked` at once, so that the caller can say so instead of waiting on a prompt or reading a
// locked item as missing. Each call, all its D-Bus steps and its wait for a call before it
// together, ends within `callLimit` (`timedOut` past it), whatever the service does.
class SecretServiceStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds standardCallLimit{10'000};

    // The store of the process, with the standard limit.
    static std::shared_ptr<SecretServiceStore> shared();

    explicit SecretServiceStore(std::chrono::milliseconds callLimit = standardCallLimit);
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

private:
    struct Connection;
    template <class Operation>
    auto run(Operation&& operation);

    std::chrono::milliseconds callLimit_;
    // Calls take turns on it, the wait counted in their time.
    std::unique_ptr<Connection> connection_;
};

}  // namespace tessaray
