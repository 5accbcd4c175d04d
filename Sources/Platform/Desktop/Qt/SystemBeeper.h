#pragma once

#include "Platform/Desktop/Beeper.h"

namespace tessaray {

// The window system's bell (silent on the offscreen platform).
class SystemBeeper final : public Beeper {
public:
    void beep() override;
};

}  // namespace tessaray
