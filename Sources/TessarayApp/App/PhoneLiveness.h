#pragma once

#include "Support/Clock.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tessaray {

// Whether the phone is still there, judged by what actually arrives: frames from either road,
// and the engine's word that the phone answers it. A phone from which neither has come for
// `stallBound` counts as stalled; the next frame or answer ends the stall. A phone's screen that
// does not change sends no frames while it still answers (its stream's reports go on), so both
// count.
//
// Frames are noted on the sources' threads, answers and the question on the main thread.
class PhoneLiveness {
public:
    // As long as the screen capture waits before it calls its own stall.
    static constexpr Nanoseconds stallBound = std::chrono::seconds(3);

    explicit PhoneLiveness(const Clock& clock);

    // A frame arrived, from the capture or the engine, drawn or not.
    void noteFrame();
    // The session's count of answers that said the phone is there; an answer arrived when it
    // changed since the last call (a new session's count starts again).
    void notePhoneAnswers(std::uint64_t count);
    // The phone's connection ended (its screen device went away): stalled at once, until it is
    // back. Frames and answers still in flight when it ended do not end that.
    void noteConnectionEnded();
    // The phone's screen device is attached again (or first): the clock starts now.
    void noteConnectionBack();
    // A new boot: what the previous one received no longer counts, and the clock starts now.
    void restart();
    // Nothing has arrived for stallBound, or the connection ended.
    bool stalled() const;
    // The connection ended, and it is not back.
    bool connectionEnded() const;

private:
    const Clock& clock_;
    mutable std::mutex lock_;
    std::uint64_t lastArrivalNs_;
    std::uint64_t lastAnswerCount_ = 0;
    bool ended_ = false;
};

}  // namespace tessaray
