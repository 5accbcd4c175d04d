#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tessaray {

class HevcMovieWriter;

// One screen recording: a movie file fed from the capture's frame queue and encoded on a writer
// thread of its own ("tessaray.studio") behind a bounded queue. A frame that finds the
// queue full is left out, so a slow encoder thins the movie instead of holding the capture's
// buffers. The session owns its thread: finish() ends it once the queue is written, and the
// destructor finishes a session that was not finished and joins.
class RecordingSession {
public:
    // Frames waiting for the encoder. Each holds a capture buffer, so the bound is small.
    static constexpr std::size_t queueCapacity = 4;
    // Empty on success, else why the movie could not be completed.
    using Completion = std::function<void(std::optional<std::string> failure)>;

    // Creates the movie and starts the thread. Throws CaptureStudioError.
    RecordingSession(std::filesystem::path file, int width, int height);
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // The movie's width and height.
    std::pair<int, int> size() const { return size_; }

    // Queues `frame` shown at `captureTimeNs`. False when it is left out: the queue is full, or the
    // session is finishing. Any thread.
    bool offer(const PixelBuffer& frame, std::uint64_t captureTimeNs);
    // Called once on the writer thread when a picture cannot be written (a full disk): nothing
    // after it is kept. Set before the first offer.
    void setOnWriteFailed(std::function<void()> callback);
    // The frames queued so far are written, then the movie is completed and `done` runs on the
    // writer thread. Later offers are refused. Only the first call counts.
    void finish(Completion done);

private:
    struct Queued {
        PixelBuffer frame;
        std::uint64_t captureTimeNs;
    };

    void run();

    const std::filesystem::path file_;
    std::unique_ptr<HevcMovieWriter> writer_;
    const std::pair<int, int> size_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    bool finishing_ = false;
    Completion done_;
    std::function<void()> onWriteFailed_;
    std::thread thread_;
};

}  // namespace tessaray
