/*
 * Saves single frames as PNG files and runs one movie recording at a time. A recording reserves
 * its file, gets a size the writer can sustain and becomes the current session, to which
 * appendFrame() offers frames from the capture's queue. Stopping, by request or after a failed
 * write, takes the session out of that place and parks it in the finishing list while its writer
 * thread completes the movie. The result then returns through the main queue, where finished()
 * lets the session go and calls the completion.
 */
#include "TessarayApp/CaptureStudio/CaptureStudio.h"

#include "Support/Clock.h"
#include "Support/StderrLine.h"
#include "TessarayApp/CaptureStudio/CaptureFiles.h"
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TessarayApp/CaptureStudio/FileWhereabouts.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"
#include "TessarayApp/CaptureStudio/ImageFileWriter.h"
#include "TessarayApp/CaptureStudio/MovieLength.h"
#include "TessarayApp/CaptureStudio/RecordingSession.h"
#include "TessarayApp/CaptureStudio/WriterRate.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tessaray {

std::shared_ptr<CaptureStudio> CaptureStudio::create(Options options) {
    return std::shared_ptr<CaptureStudio>(new CaptureStudio(std::move(options)));
}

CaptureStudio::CaptureStudio(Options options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    if (!options_.writerSpeed) writerRate_ = std::make_unique<WriterRate>();
}

// The sessions' destructors finish and join their threads.
CaptureStudio::~CaptureStudio() = default;

std::string CaptureStudio::stem() const { return CaptureFiles::stem(options_.now()); }

std::optional<std::filesystem::path> CaptureStudio::saveScreenshot(const std::optional<PixelBuffer>& frame) {
    if (!frame || !*frame) return std::nullopt;
    std::filesystem::path file;
    try {
        file = CaptureFiles::reserve(options_.folder, stem(), ".png");
    } catch (const std::filesystem::filesystem_error& error) {
        writeStderrLine(std::string("CaptureStudio writeFrame failed: ") + error.what());
        return std::nullopt;
    }
    // The reserved file is empty until this succeeds, so a failure removes it rather than leave a
    // blank PNG.
    if (ImageFileWriter::writeFrame(frame, file, 0, "png", 0.7)) return file;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return std::nullopt;
}

std::pair<int, int> CaptureStudio::startRecording(int width, int height) {
    // A second start changes nothing: the requested size is ignored and the running movie's
    // returned.
    if (const auto running = currentRecording()) return running->size();
    std::filesystem::path file;
    try {
        file = CaptureFiles::reserve(options_.folder, stem(), ".mov");
    } catch (const std::filesystem::filesystem_error&) {
        throw CaptureStudioError::folderRefused();
    }
    std::shared_ptr<RecordingSession> session;
    try {
        // A writer that could not be measured cannot be made either: the session says why.
        const auto speed = options_.writerSpeed ? options_.writerSpeed : writerRate_->speed();
        const auto [movieWidth, movieHeight] =
            speed ? HevcMovieWriter::sustainableSize(width, height, *speed) : std::pair(width, height);
        session = std::make_shared<RecordingSession>(file, movieWidth, movieHeight);
    } catch (const CaptureStudioError&) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    }
    whereabouts_ = std::make_shared<const FileWhereabouts>(file);
    // The callback holds weak pointers because the session stores it: a strong one to the session
    // would keep it alive for good. The post moves the work to the main queue, where recordings
    // are stopped.
    session->setOnWriteFailed([weak = weak_from_this(), weakSession = std::weak_ptr(session), mainQueue = options_.mainQueue] {
        mainQueue->post([weak, weakSession] {
            const auto self = weak.lock();
            const auto failed = weakSession.lock();
            if (self && failed) self->writeFailed(failed);
        });
    });
    {
        // Published last, so the frame queue never sees a session that is still being set up.
        std::lock_guard lock(recordingLock_);
        recording_ = session;
    }
    writeStderrLine("CaptureStudio: recording → " + file.string());
    return session->size();
}

bool CaptureStudio::appendFrame(const PixelBuffer& frame) {
    const auto session = currentRecording();
    if (!session) return false;
    // A frame without a capture time is stamped on arrival.
    return session->offer(frame, frame.presentationTimeNs() != 0 ? frame.presentationTimeNs() : monotonicNow());
}

bool CaptureStudio::isRecording() const { return currentRecording() != nullptr; }

// Returns a copy made under the lock, so a caller's session stays alive when a stop clears the
// member meanwhile, and offer() runs without holding the lock.
std::shared_ptr<RecordingSession> CaptureStudio::currentRecording() const {
    std::lock_guard lock(recordingLock_);
    return recording_;
}

void CaptureStudio::stopRecording(StopCompletion completion) {
    std::shared_ptr<RecordingSession> session;
    {
        std::lock_guard lock(recordingLock_);
        // From here appendFrame() returns false and a new recording can start, though this movie
        // is still being written.
        session = std::exchange(recording_, nullptr);
    }
    if (!session) {
        if (completion) completion(StoppedRecording{});
        return;
    }
    // Keeps the session alive until finished() erases it; the callback below carries only a raw
    // pointer, used to find this entry.
    finishing_.push_back(session);
    // The writer thread holds neither the studio nor the session: the session goes on the main
    // queue. What the movie kept is read there, off the main thread.
    session->finish([weak = weak_from_this(), session = session.get(), mainQueue = options_.mainQueue,
                     whereabouts = std::exchange(whereabouts_, nullptr), file = session->file(),
                     completion = std::move(completion)](std::optional<std::string> failure) mutable {
        StoppedRecording stopped;
        stopped.failure = std::move(failure);
        // The writes into a moved folder went on into the moved file; a folder deleted meanwhile
        // took the file with it, and a failed write may have removed a movie with nothing whole.
        stopped.movie = whereabouts ? whereabouts->current() : std::nullopt;
        // The writer reported success but the file is gone, so that becomes the failure, and the
        // old path is passed on for the message.
        if (!stopped.movie && !stopped.failure) {
            stopped.failure = std::error_code(ENOENT, std::generic_category()).message();
            stopped.removedMovie = file;
        }
        // After a failure the file counts only if it plays: an unreadable or zero length drops it
        // from the result. A complete movie is not measured, and keptSeconds stays 0.
        if (stopped.movie && stopped.failure) {
            const auto seconds = movieSeconds(*stopped.movie);
            if (seconds && *seconds > 0) stopped.keptSeconds = *seconds;
            else stopped.movie.reset();
        }
        // If the studio is gone by then, the completion is not called.
        mainQueue->post([weak, session, stopped = std::move(stopped), completion = std::move(completion)]() mutable {
            if (const auto self = weak.lock()) self->finished(session, std::move(stopped), std::move(completion));
        });
    });
}

// Compares sessions because the post may arrive after a stop, or after a newer recording has
// begun, which must not be ended for the older one's failure.
void CaptureStudio::writeFailed(const std::shared_ptr<RecordingSession>& session) {
    // A stop that came first reports as usual.
    if (currentRecording() != session) return;
    // Passes a copy of the callback, so it remains set for later recordings.
    stopRecording(onRecordingEnded_);
}

void CaptureStudio::finished(const RecordingSession* session, StoppedRecording stopped, StopCompletion completion) {
    const auto found = std::find_if(finishing_.begin(), finishing_.end(),
                                    [session](const auto& held) { return held.get() == session; });
    if (found == finishing_.end()) return;
    if (stopped.failure) writeStderrLine("CaptureStudio: finish failed " + *stopped.failure);
    // Joins the writer thread, which has nothing left to do but end.
    finishing_.erase(found);
    // Called after the erase, so the completion finds this session already released.
    if (completion) completion(stopped);
}

}  // namespace tessaray
