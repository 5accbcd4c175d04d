#pragma once

#include "Platform/Desktop/SleepWakeSource.h"

namespace tessaray {

// For tests: the test says when the machine sleeps and wakes.
class FakeSleepWakeSource final : public SleepWakeSource {
public:
    void simulate(Transition transition) { notify(transition); }
};

}  // namespace tessaray
