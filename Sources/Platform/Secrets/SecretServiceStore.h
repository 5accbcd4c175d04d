#pragma once

#include "SecretStore.h"

#include <memory>

namespace tessaray {

// The desktop's secret service (libsecret over D-Bus): one item per service and account in the
// default collection, under the schema "app.tessaray.GenericPassword" with the attributes
// "service" and "account", labelled "service/account". There is no fallback: without a secret
// service every call fails with the service's error.
class SecretServiceStore final : public SecretStore {
public:
    static std::shared_ptr<SecretServiceStore> shared();

    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
};

}  // namespace tessaray
