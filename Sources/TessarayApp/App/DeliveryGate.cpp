/*
 * Counts calls under one mutex; closing refuses new ones, then awaits the rest.
 */
#include "TessarayApp/App/DeliveryGate.h"

namespace tessaray {

bool DeliveryGate::enter() {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    ++inside_;
    return true;
}

void DeliveryGate::leave() {
    std::lock_guard guard(lock_);
    if (--inside_ == 0) left_.notify_all();
}

void DeliveryGate::close() {
    std::unique_lock guard(lock_);
    // Set before waiting, so the count can only fall.
    closed_ = true;
    left_.wait(guard, [this] { return inside_ == 0; });
}

}  // namespace tessaray
