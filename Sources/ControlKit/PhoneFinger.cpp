#include "PhoneFinger.h"

#include <algorithm>

namespace tessaray {

PhoneFinger::Decision PhoneFinger::contact(Caller caller, int x, int y) {
    Decision decision;
    if (wasTaken(caller)) {
        decision.send = false;
        return decision;
    }
    if (owner_ != caller) take(decision, caller);
    owner_ = caller;
    x_ = x;
    y_ = y;
    return decision;
}

PhoneFinger::Decision PhoneFinger::release(Caller caller) {
    Decision decision;
    if (wasTaken(caller)) {
        untake(caller);
        decision.send = false;
    } else if (owner_ == caller) {
        owner_.reset();
    } else if (owner_) {
        decision.send = false;
    }
    return decision;
}

PhoneFinger::Decision PhoneFinger::wholePress(Caller caller) {
    Decision decision;
    // A new press of its own, whatever became of its last one; its own finger still down is lifted
    // too, so that the press starts with a touch-down.
    untake(caller);
    take(decision, caller);
    return decision;
}

bool PhoneFinger::wasTaken(Caller caller) const {
    return std::find(taken_.begin(), taken_.end(), caller) != taken_.end();
}

void PhoneFinger::forget(Caller caller) { untake(caller); }

void PhoneFinger::take(Decision& decision, Caller caller) {
    if (!owner_) return;
    decision.lifted = owner_;
    decision.liftX = x_;
    decision.liftY = y_;
    if (*owner_ != caller) {
        if (taken_.size() >= maxTaken) taken_.erase(taken_.begin());
        taken_.push_back(*owner_);
    }
    owner_.reset();
}

void PhoneFinger::untake(Caller caller) { std::erase(taken_, caller); }

}  // namespace tessaray
