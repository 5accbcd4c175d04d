/*
 * Hands out a limited number of connection places and, when a share is full, takes one back from a
 * connection that is waiting. admit() finds the full share and picks the place to give up through
 * roomAmong(); prove(), answering() and awaitingRequest() change how a place ranks there.
 * Counters, list and place states share one lock, and a place leaves the list through forget()
 * alone.
 */
#include "LocalAPIAdmission.h"

#include <algorithm>
#include <tuple>

namespace tessaray {

// The constructor is private, out of make_shared's reach, and admit() needs a shared owner for
// shared_from_this().
std::shared_ptr<LocalAPIAdmission> LocalAPIAdmission::create(Limits limits) {
    return std::shared_ptr<LocalAPIAdmission>(new LocalAPIAdmission(limits));
}

template <typename Within>
LocalAPIAdmission::Place* LocalAPIAdmission::roomAmong(Within within) const {
    Place* chosen = nullptr;
    // Lower goes first: without the token, not yet a whole request, then the longest waiting.
    const auto rank = [](const Place& place) {
        // Tuples compare left to right with false before true, so an untrusted kept-alive place
        // goes before a trusted opening one, whatever their ages.
        return std::make_tuple(!place.unproven_, place.stage_ != Place::Stage::opening, place.since_);
    };
    for (Place* place : places_) {
        if (place->stage_ == Place::Stage::answering || !within(*place)) continue;
        if (place->occupant_.speaking && place->occupant_.speaking()) continue;
        if (!chosen || rank(*place) < rank(*chosen)) chosen = place;
    }
    return chosen;
}

std::shared_ptr<LocalAPIAdmission::Place> LocalAPIAdmission::admit(const std::string& address, bool loopback,
                                                                   Occupant occupant) {
    // Copied out under the lock and called after it: closing a connection may lead to release(),
    // which takes the same lock.
    std::function<void()> evicted;
    std::shared_ptr<Place> admitted;
    {
        std::lock_guard guard(lock_);
        const bool proven = std::find(provenAddresses_.begin(), provenAddresses_.end(), address) != provenAddresses_.end();
        const bool unproven = !loopback && !proven;
        const auto fromPeer = unprovenPerPeer_.find(address);
        const std::size_t peerCount = fromPeer == unprovenPerPeer_.end() ? 0 : fromPeer->second;
        // The narrowest share that is full gives the room: the address's own, those without the
        // token, or all. One place given up frees a place in each share that holds it.
        Place* room = nullptr;
        bool full = true;
        // With perPeer at 8, an address's ninth untrusted connection can displace only one of its
        // own eight.
        if (unproven && peerCount >= limits_.perPeer) {
            room = roomAmong([&](const Place& place) { return place.unproven_ && place.address_ == address; });
        } else if (unproven && (unproven_ >= limits_.unproven || places_.size() >= limits_.total)) {
            room = roomAmong([](const Place& place) { return place.unproven_; });
        } else if (places_.size() >= limits_.total) {
            room = roomAmong([](const Place&) { return true; });
        } else {
            full = false;
        }
        // Returns before any count has changed.
        if (full && !room) return nullptr;
        if (room) {
            evicted = room->occupant_.evict;
            forget(*room);
        }
        // Counted after forget(), which may have erased this address's map entry.
        if (unproven) {
            ++unprovenPerPeer_[address];
            ++unproven_;
        }
        admitted = std::make_shared<Place>(shared_from_this(), address, unproven, std::move(occupant));
        admitted->since_ = ++events_;
        // The raw pointer stays valid because ~Place() releases the place, which removes it from
        // the list.
        places_.push_back(admitted.get());
    }
    if (evicted) evicted();
    return admitted;
}

void LocalAPIAdmission::leaveUnproven(const std::string& address) {
    --unproven_;
    const auto it = unprovenPerPeer_.find(address);
    if (it != unprovenPerPeer_.end() && --it->second == 0) unprovenPerPeer_.erase(it);
}

void LocalAPIAdmission::forget(Place& place) {
    // Makes a later release() or the destructor do nothing, so a place is uncounted once.
    place.released_ = true;
    std::erase(places_, &place);
    if (place.unproven_) leaveUnproven(place.address_);
}

void LocalAPIAdmission::Place::prove() {
    std::lock_guard guard(owner_->lock_);
    if (released_ || !unproven_) return;
    unproven_ = false;
    owner_->leaveUnproven(address_);
    auto& proven = owner_->provenAddresses_;
    // Erasing first moves a known address to the newest end without a duplicate.
    std::erase(proven, address_);
    proven.push_back(address_);
    if (proven.size() > keptProvenAddresses) proven.pop_front();
}

bool LocalAPIAdmission::Place::answering() {
    std::lock_guard guard(owner_->lock_);
    stage_ = Stage::answering;
    return !released_;
}

void LocalAPIAdmission::Place::awaitingRequest() {
    std::lock_guard guard(owner_->lock_);
    stage_ = Stage::keptAlive;
    // A new number puts the connection behind those already waiting in its rank.
    since_ = ++owner_->events_;
}

void LocalAPIAdmission::Place::release() {
    std::lock_guard guard(owner_->lock_);
    if (!released_) owner_->forget(*this);
}

}  // namespace tessaray
