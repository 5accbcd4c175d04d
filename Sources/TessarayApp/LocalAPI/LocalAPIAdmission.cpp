#include "LocalAPIAdmission.h"

#include <algorithm>

namespace tessaray {

std::shared_ptr<LocalAPIAdmission> LocalAPIAdmission::create(Limits limits) {
    return std::shared_ptr<LocalAPIAdmission>(new LocalAPIAdmission(limits));
}

std::shared_ptr<LocalAPIAdmission::Place> LocalAPIAdmission::admit(const std::string& address, bool loopback) {
    std::lock_guard guard(lock_);
    if (total_ >= limits_.total) return nullptr;
    const bool proven = std::find(provenAddresses_.begin(), provenAddresses_.end(), address) != provenAddresses_.end();
    const bool unproven = !loopback && !proven;
    if (unproven) {
        auto& fromPeer = unprovenPerPeer_[address];
        if (unproven_ >= limits_.unproven || fromPeer >= limits_.perPeer) {
            if (fromPeer == 0) unprovenPerPeer_.erase(address);
            return nullptr;
        }
        ++fromPeer;
        ++unproven_;
    }
    ++total_;
    return std::make_shared<Place>(shared_from_this(), address, unproven);
}

void LocalAPIAdmission::leaveUnproven(const std::string& address) {
    --unproven_;
    const auto it = unprovenPerPeer_.find(address);
    if (it != unprovenPerPeer_.end() && --it->second == 0) unprovenPerPeer_.erase(it);
}

void LocalAPIAdmission::Place::prove() {
    std::lock_guard guard(owner_->lock_);
    if (released_ || !unproven_) return;
    unproven_ = false;
    owner_->leaveUnproven(address_);
    auto& proven = owner_->provenAddresses_;
    std::erase(proven, address_);
    proven.push_back(address_);
    if (proven.size() > keptProvenAddresses) proven.pop_front();
}

void LocalAPIAdmission::Place::release() {
    std::lock_guard guard(owner_->lock_);
    if (released_) return;
    released_ = true;
    --owner_->total_;
    if (unproven_) owner_->leaveUnproven(address_);
}

}  // namespace tessaray
