/*
 * Keeps one API token per profile in a secret store and turns the store's failures into errors
 * worded for the user. Each of the three operations runs its store call through guarded, which
 * catches SecretStoreError and throws what from makes of it. Tokens must be UTF-8 in both
 * directions: they are checked before a write and again after a read. The account is the
 * lower-case profile id, and all three calls must spell it alike to reach the same entry.
 */
#include "AIProviderKeychain.h"

#include "Platform/Secrets/SecretServiceStore.h"

#include <unicode/utf8.h>

#include <utility>

namespace tessaray {

namespace {

// U8_NEXT moves i past one sequence and makes scalar negative when it is ill-formed, so the loop
// ends at the first bad one. Empty text passes.
bool isUTF8(const std::string& text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 scalar = 0;
        U8_NEXT(text.data(), i, length, scalar);
        if (scalar < 0) return false;
    }
    return true;
}

// Exceptions of other types pass through unchanged. The deduced return type lets one wrapper serve
// both find, which yields a value, and the calls that return nothing.
template <class Operation>
auto guarded(Operation&& operation) {
    try {
        return operation();
    } catch (const SecretStoreError& error) {
        throw AIProviderCredentialError::from(error);
    }
}

}  // namespace

AIProviderCredentialError::AIProviderCredentialError(Kind kind, int status, std::string description)
    : kind_(kind), status_(status), description_(std::move(description)) {}

AIProviderCredentialError AIProviderCredentialError::keychain(int status, const std::string& message) {
    return {Kind::keychain, status, "Secret store error: " + (message.empty() ? "status " + std::to_string(status) : message)};
}

AIProviderCredentialError AIProviderCredentialError::invalidTokenEncoding() {
    return {Kind::invalidTokenEncoding, 0, "The API token could not be encoded."};
}

AIProviderCredentialError AIProviderCredentialError::unexpectedData() {
    return {Kind::unexpectedData, 0, "The secret store returned an invalid API token."};
}

AIProviderCredentialError AIProviderCredentialError::keyringLocked() {
    return {Kind::keyringLocked, 0, "The keyring is locked. Unlock it and try again."};
}

AIProviderCredentialError AIProviderCredentialError::keyringUnavailable() {
    return {Kind::keyringUnavailable, 0, "No keyring service is running. Start your desktop's keyring and try again."};
}

AIProviderCredentialError AIProviderCredentialError::keyringTimedOut() {
    return {Kind::keyringTimedOut, 0, "The keyring did not answer in time. Try again."};
}

// The first three kinds drop the store's code and message for fixed advice; failed leaves the
// switch and keeps both.
AIProviderCredentialError AIProviderCredentialError::from(const SecretStoreError& error) {
    switch (error.kind()) {
    case SecretStoreError::Kind::locked: return keyringLocked();
    case SecretStoreError::Kind::unavailable: return keyringUnavailable();
    case SecretStoreError::Kind::timedOut: return keyringTimedOut();
    case SecretStoreError::Kind::failed: break;
    }
    return keychain(error.code(), error.message());
}

std::shared_ptr<AIProviderKeychain> AIProviderKeychain::shared() {
    static const auto keychain = std::make_shared<AIProviderKeychain>(sharedService, SecretServiceStore::shared());
    return keychain;
}

AIProviderKeychain::AIProviderKeychain(std::string service, std::shared_ptr<SecretStore> secrets)
    : service_(std::move(service)), secrets_(std::move(secrets)) {}

std::optional<std::string> AIProviderKeychain::token(const UUID& profileID) {
    const auto secret = guarded([&] { return secrets_->find(service_, profileID.lowercaseString()); });
    // No entry is a normal result and comes back as nullopt; only a secret that was found is
    // checked.
    if (secret && !isUTF8(*secret)) throw AIProviderCredentialError::unexpectedData();
    return secret;
}

void AIProviderKeychain::setToken(const std::string& token, const UUID& profileID) {
    // Checked before the store is touched, so a rejected token leaves an existing entry as it was.
    if (!isUTF8(token)) throw AIProviderCredentialError::invalidTokenEncoding();
    guarded([&] { secrets_->store(service_, profileID.lowercaseString(), token); });
}

void AIProviderKeychain::removeToken(const UUID& profileID) {
    guarded([&] { secrets_->remove(service_, profileID.lowercaseString()); });
}

}  // namespace tessaray
