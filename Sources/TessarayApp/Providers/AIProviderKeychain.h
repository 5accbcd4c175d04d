#pragma once

#include "Platform/Secrets/SecretStore.h"
#include "UUID.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// A failure of the token store, with the text shown to the user.
class AIProviderCredentialError : public std::exception {
public:
    enum class Kind { keychain, invalidTokenEncoding, unexpectedData, keyringLocked, keyringUnavailable, keyringTimedOut };

    // "Secret store error: " and the service's message, or "status <code>" when it gave none.
    static AIProviderCredentialError keychain(int status, const std::string& message);
    static AIProviderCredentialError invalidTokenEncoding();
    static AIProviderCredentialError unexpectedData();
    // A locked keyring, a missing keyring service and one that does not answer each tell the
    // user what to do, rather than pass on the service's text.
    static AIProviderCredentialError keyringLocked();
    static AIProviderCredentialError keyringUnavailable();
    static AIProviderCredentialError keyringTimedOut();
    // The error a failure of the secret store becomes.
    static AIProviderCredentialError from(const SecretStoreError& error);

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AIProviderCredentialError(Kind kind, int status, std::string description);
    Kind kind_;
    int status_;
    std::string description_;
};

// Where provider tokens are kept, one per profile.
class AIProviderCredentialStoring {
public:
    virtual ~AIProviderCredentialStoring() = default;
    // All three throw AIProviderCredentialError.
    virtual std::optional<std::string> token(const UUID& profileID) = 0;
    virtual void setToken(const std::string& token, const UUID& profileID) = 0;
    // Removing a token that was never stored succeeds.
    virtual void removeToken(const UUID& profileID) = 0;
};

// Tokens as generic passwords of the secret store: service `service`, account the profile id in
// lower case, the token's UTF-8 bytes as the secret.
class AIProviderKeychain final : public AIProviderCredentialStoring {
public:
    static constexpr const char* sharedService = "app.tessaray.ai-provider-token";
    // On the desktop's secret service.
    static std::shared_ptr<AIProviderKeychain> shared();

    AIProviderKeychain(std::string service, std::shared_ptr<SecretStore> secrets);

    std::optional<std::string> token(const UUID& profileID) override;
    void setToken(const std::string& token, const UUID& profileID) override;
    void removeToken(const UUID& profileID) override;

    const std::string& service() const { return service_; }

private:
    std::string service_;
    std::shared_ptr<SecretStore> secrets_;
};

}  // namespace tessaray
