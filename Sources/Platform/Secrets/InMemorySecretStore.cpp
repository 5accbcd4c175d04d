/*
 * Keeps secrets in a map keyed by service and account, behind one mutex. find, store and remove
 * each lock, then pass through enter(), which counts the call and throws an armed failure before
 * the map is touched.
 */
#include "InMemorySecretStore.h"

namespace tessaray {

// The caller must already hold mutex_.
void InMemorySecretStore::enter() {
    ++calls_;
    // Throws a copy, so the failure stays armed for later calls.
    if (failure_) throw *failure_;
}

std::optional<std::string> InMemorySecretStore::find(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    enter();
    const auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void InMemorySecretStore::store(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    enter();
    items_[{service, account}] = secret;
}

void InMemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    enter();
    // Erasing an absent key does nothing, so removing a missing item succeeds.
    items_.erase({service, account});
}

void InMemorySecretStore::setFailure(std::optional<SecretStoreError> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

std::map<std::pair<std::string, std::string>, std::string> InMemorySecretStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::size_t InMemorySecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace tessaray
