#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tessaray {

// A failure of the secret store, with its own message (from the secret service when it gave one).
class SecretStoreError : public std::exception {
public:
    SecretStoreError(int code, std::string message);
    int code() const { return code_; }
    // The service's text; may be empty.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
};

// Generic passwords: one secret per service and account, as a keychain keeps them. Secrets are
// bytes; nothing of them is ever logged. Safe to call from any thread; calls may block.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored secret, or none when there is no item. Throws SecretStoreError.
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
    // Creates the item or replaces its secret. Throws SecretStoreError.
    virtual void store(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Deletes the item; an item that does not exist is no error. Throws SecretStoreError.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace tessaray
