#pragma once

#include "Platform/Desktop/Beeper.h"

namespace tessaray {

// For tests: counts the beeps.
class FakeBeeper final : public Beeper {
public:
    void beep() override { ++beeps; }
    int beeps = 0;
};

}  // namespace tessaray
