#pragma once

#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tessaray {

// How fast the movie writer encodes on this machine under its load: two short movies of a changing
// phone-sized picture, at two sizes, written to nowhere on a thread of its own from construction;
// what a picture costs at each gives the part every picture takes and the part for each pixel. A
// recording's size is chosen from it, so it is measured once, before the user asks for one (the
// encodes take a second or two on two loaded processors), and kept. The measurement waits for
// `delay` first, or until a recording asks for the speed: it measures the machine once the
// program's own start-up work is over, and a short run of the program pays nothing for it.
class WriterRate {
public:
    // The picture measured, a phone's full size, into movies of two sizes.
    static constexpr int sourceWidth = 1170;
    static constexpr int sourceHeight = 2532;
    static constexpr int largeWidth = 608;
    static constexpr int largeHeight = 1314;
    static constexpr int smallWidth = 304;
    static constexpr int smallHeight = 658;

    static constexpr std::chrono::milliseconds startDelay{20'000};

    // Starts the measurement after `delay`, or at once when speed() is asked for before.
    explicit WriterRate(std::chrono::milliseconds delay = startDelay);
    // Stops a measurement still running, and joins.
    ~WriterRate();
    WriterRate(const WriterRate&) = delete;
    WriterRate& operator=(const WriterRate&) = delete;

    // The writer's speed; none when no writer could be made here. Waits for the measurement when
    // it is still running.
    std::optional<HevcMovieWriter::Speed> speed();

    // The measurement itself, on the calling thread; `stop` cuts it short, and it then measures
    // nothing.
    static std::optional<HevcMovieWriter::Speed> measure(const std::atomic<bool>& stop);
    // Seconds a picture at width × height, from the same pictures.
    static std::optional<double> secondsPerPicture(int width, int height, const std::atomic<bool>& stop);

private:
    std::mutex lock_;
    std::condition_variable measured_;
    bool wanted_ = false;
    bool done_ = false;
    std::optional<HevcMovieWriter::Speed> speed_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tessaray
