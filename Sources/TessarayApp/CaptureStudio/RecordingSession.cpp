/*
 * Moves encoding off the capturing thread: offer() puts frames into a bounded queue, and one
 * thread in run() takes them out in order and gives them to the writer. lock_ guards the queue,
 * the finishing flag and both callbacks, while after construction the writer is touched by that
 * thread alone. finish() only raises the flag; the thread then empties the queue, closes the movie
 * and reports the outcome.
 */
#include "TessarayApp/CaptureStudio/RecordingSession.h"

#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"

#include <pthread.h>

namespace tessaray {

RecordingSession::RecordingSession(std::filesystem::path file, int width, int height)
    : file_(std::move(file)),
      writer_(std::make_unique<HevcMovieWriter>(file_, width, height)),
      size_(writer_->width(), writer_->height()) {
    // Started last, so a writer that throws during construction leaves no thread behind.
    thread_ = std::thread([this] { run(); });
}

RecordingSession::~RecordingSession() {
    // Without this the thread would wait for frames forever and the join would not return; after
    // an earlier finish() it does nothing, and that call's callback stays in place.
    finish(nullptr);
    thread_.join();
}

bool RecordingSession::offer(const PixelBuffer& frame, std::uint64_t captureTimeNs) {
    {
        std::lock_guard guard(lock_);
        if (finishing_ || queue_.size() >= queueCapacity) return false;
        queue_.push_back(Queued{frame, captureTimeNs});
    }
    changed_.notify_one();
    return true;
}

void RecordingSession::setOnWriteFailed(std::function<void()> callback) {
    std::lock_guard guard(lock_);
    onWriteFailed_ = std::move(callback);
}

void RecordingSession::finish(Completion done) {
    {
        std::lock_guard guard(lock_);
        if (finishing_) return;
        finishing_ = true;
        done_ = std::move(done);
    }
    changed_.notify_one();
}

void RecordingSession::run() {
    pthread_setname_np(pthread_self(), "tessaray.studio");
    std::optional<std::string> failure;
    for (;;) {
        std::optional<Queued> next;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return finishing_ || !queue_.empty(); });
            // Awake with an empty queue means finishing_ is set, so frames accepted before
            // finish() are still written.
            if (queue_.empty()) break;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // After a failed write the rest is only drained: the movie ends where the failure left it.
        if (failure) continue;
        try {
            writer_->append(next->frame, next->captureTimeNs);
        } catch (const CaptureStudioError& error) {
            failure = error.description();
            std::function<void()> failed;
            {
                std::lock_guard guard(lock_);
                // Moved out under the lock but called without it, so the callback may itself call
                // offer() or finish().
                failed = std::move(onWriteFailed_);
            }
            if (failed) failed();
        }
    }
    if (!failure) {
        try {
            writer_->finish();
        } catch (const CaptureStudioError& error) {
            failure = error.description();
        }
    }
    // The writer is destroyed before the completion runs, so its file is already closed by then.
    writer_.reset();
    Completion done;
    {
        std::lock_guard guard(lock_);
        done = std::move(done_);
    }
    if (done) done(failure);
}

}  // namespace tessaray
