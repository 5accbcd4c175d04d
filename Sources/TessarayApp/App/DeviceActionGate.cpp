/*
 * Keeps an optional exclusive owner and a count of manual leases under one mutex, so that the two
 * kinds of claim shut each other out. The guards are made only after a claim has succeeded and
 * hand it back through their gate pointer; a null pointer marks a guard with nothing left to
 * return.
 */
#include "TessarayApp/App/DeviceActionGate.h"

#include <limits>
#include <utility>

namespace tessaray {

bool DeviceActionGate::acquireManualLease() {
    std::lock_guard guard(lock_);
    // A count at the top of its range refuses rather than wrap into a negative count.
    if (exclusiveOwner_ || manualLeaseCount_ == std::numeric_limits<std::int64_t>::max()) return false;
    ++manualLeaseCount_;
    return true;
}

void DeviceActionGate::releaseManualLease() {
    std::lock_guard guard(lock_);
    if (manualLeaseCount_ > 0) --manualLeaseCount_;
}

bool DeviceActionGate::beginExclusive(ExclusiveOwner owner) {
    std::lock_guard guard(lock_);
    if (exclusiveOwner_ || manualLeaseCount_ != 0) return false;
    exclusiveOwner_ = owner;
    return true;
}

void DeviceActionGate::endExclusive(ExclusiveOwner owner) {
    std::lock_guard guard(lock_);
    // With no owner recorded the comparison is false, so a surplus call changes nothing.
    if (exclusiveOwner_ == owner) exclusiveOwner_.reset();
}

// The answer may be outdated once the lock is released; only a held lease keeps an exclusive owner
// out.
bool DeviceActionGate::allowsManualInput() const {
    std::lock_guard guard(lock_);
    return !exclusiveOwner_;
}

std::optional<DeviceActionGate::ManualLease> DeviceActionGate::tryManualLease() {
    if (!acquireManualLease()) return std::nullopt;
    return ManualLease(*this);
}

std::optional<DeviceActionGate::ExclusiveClaim> DeviceActionGate::tryExclusive(ExclusiveOwner owner) {
    if (!beginExclusive(owner)) return std::nullopt;
    return ExclusiveClaim(*this, owner);
}

DeviceActionGate::ManualLease::ManualLease(ManualLease&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)) {}

DeviceActionGate::ManualLease& DeviceActionGate::ManualLease::operator=(ManualLease&& other) noexcept {
    // Without this test a self-move would give the lease back and leave the guard empty.
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
}

DeviceActionGate::ManualLease::~ManualLease() { release(); }

void DeviceActionGate::ManualLease::release() {
    // The pointer is cleared as it is read, so a claim goes back once however often this runs.
    if (const auto gate = std::exchange(gate_, nullptr)) gate->releaseManualLease();
}

DeviceActionGate::ExclusiveClaim::ExclusiveClaim(ExclusiveClaim&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), owner_(other.owner_) {}

DeviceActionGate::ExclusiveClaim& DeviceActionGate::ExclusiveClaim::operator=(ExclusiveClaim&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        // Replaced only now, because release() needs the old owner to end the old claim.
        owner_ = other.owner_;
    }
    return *this;
}

DeviceActionGate::ExclusiveClaim::~ExclusiveClaim() { release(); }

void DeviceActionGate::ExclusiveClaim::release() {
    if (const auto gate = std::exchange(gate_, nullptr)) gate->endExclusive(owner_);
}

}  // namespace tessaray
