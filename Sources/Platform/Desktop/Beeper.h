#pragma once

namespace tessaray {

// The system beep that answers input the application refuses. Main thread only.
class Beeper {
public:
    virtual ~Beeper() = default;
    virtual void beep() = 0;
};

}  // namespace tessaray
