#pragma once

#include <condition_variable>
#include <mutex>

namespace tessaray {

// Lets calls from a source's own thread through until it is closed. close() returns only once
// the calls already through have ended, so that what they reach may go right after it, and a
// call that comes later is dropped. Never close it from inside a call it let through.
class DeliveryGate {
public:
    // Runs `work` unless the gate is closed; whether it ran.
    template <typename Work>
    bool pass(Work&& work) {
        if (!enter()) return false;
        const Leaving leaving{*this};
        work();
        return true;
    }
    void close();

private:
    struct Leaving {
        DeliveryGate& gate;
        ~Leaving() { gate.leave(); }
    };
    bool enter();
    void leave();

    std::mutex lock_;
    std::condition_variable left_;
    bool closed_ = false;
    int inside_ = 0;
};

}  // namespace tessaray
