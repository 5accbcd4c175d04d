#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tessaray {

// A failure of the secret store, with its own message (from the secret service when it gave one).
class SecretStoreError : public std::exception {
public:
    enum class Kind {
        // The item, or the collection it would go to, is locked; nothing was read or changed.
        locked,
        // No secret service answers on the session bus, or there is no session bus.
        unavailable,
        // The service did not finish within the store's time limit.
        timedOut,
        // Any other refusal of the service.
        failed,
    };

    SecretStoreError(Kind kind, int code, std::string message);
    // A `failed` error.
    SecretStoreError(int code, std::string message);
    Kind kind() const { return kind_; }
    int code() const { return code_; }
    // The service's text; may be empty.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    int code_;
    std::string message_;
};

// Generic passwords: one secret per service and account, as a keychain keeps them. Secrets are
// bytes; nothing of them is ever logged. Safe to call from any thread; calls may block, each for
// a bounded time.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored secret, or none when there is no item. A locked item is an error, never "none".
    // Throws SecretStoreError.
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
    // Creates the item or replaces its secret. Throws SecretStoreError.
    virtual void store(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Deletes the item; an item that does not exist is no error, one that could not be deleted
    // (a locked one) is. Throws SecretStoreError.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace tessaray
