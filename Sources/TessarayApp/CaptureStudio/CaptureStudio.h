#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"
#include "Support/Executor.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaray {

class FileWhereabouts;
class RecordingSession;
class WriterRate;

// Turns screen-capture frames into files: a PNG screenshot of a frame, and a screen recording of
// the live capture as an HEVC QuickTime movie. Files go into one folder, named by the local time,
// and never replace an earlier file.
//
// The running recording is one shared object swapped atomically: the capture's frame queue reads
// it for every frame, the main thread starts and stops it. A stopped recording finishes on its
// writer thread and is let go on the main queue, where its completion runs; a new recording may
// start meanwhile.
class CaptureStudio : public std::enable_shared_from_this<CaptureStudio> {
public:
    struct Options {
        std::filesystem::path folder;
        // Where stopRecording()'s completion runs; it must outlive the studio.
        Executor* mainQueue = nullptr;
        // Wall time for the file names; absent: the system clock.
        std::function<std::chrono::system_clock::time_point()> now;
        // How fast the movie writer encodes here, which bounds a recording's size; none: measured
        // once (WriterRate), from the studio's creation.
        std::optional<HevcMovieWriter::Speed> writerSpeed;
    };
    // What a stopped recording left.
    struct StoppedRecording {
        // Where the movie is now: where it was started, or where the user moved its folder to;
        // none when nothing playable was kept.
        std::optional<std::filesystem::path> movie;
        // Why the recording could not be completed; none when the movie holds all of it.
        std::optional<std::string> failure;
        // How long the movie plays when it holds only part of the recording (it ends at the last
        // whole second written before the failure).
        double keptSeconds = 0;
        // Where the movie was written when it is gone from there, its folder or the file itself
        // removed meanwhile, and nothing of it was kept.
        std::optional<std::filesystem::path> removedMovie;
    };
    using StopCompletion = std::function<void(const StoppedRecording& stopped)>;

    static std::shared_ptr<CaptureStudio> create(Options options);
    // Ends a running recording and waits for every recording to be written.
    ~CaptureStudio();
    CaptureStudio(const CaptureStudio&) = delete;
    CaptureStudio& operator=(const CaptureStudio&) = delete;

    const std::filesystem::path& folder() const { return options_.folder; }

    // Writes `frame` as a PNG file and returns where; none without a frame or on failure. Main thread.
    std::optional<std::filesystem::path> saveScreenshot(const std::optional<PixelBuffer>& frame);

    // Starts a recording of a picture of width × height, unless one runs, and returns the movie's
    // size: the picture's, or the largest of its aspect that the writer keeps up with at 60
    // frames a second at its measured rate (a slow writer would leave most frames out). Waits for
    // that measurement when it is still running, which only a recording started within a second
    // of the studio's creation meets. Throws CaptureStudioError. Main thread.
    std::pair<int, int> startRecording(int width, int height);
    // Adds the frame to the running recording, if any; a frame the writer has no room for is left
    // out (false). The capture's frame queue.
    bool appendFrame(const PixelBuffer& frame);
    // Finishes the running recording; `completion` runs on the main queue once the movie is
    // written, or at once with no movie and no failure when no recording runs. Main thread.
    void stopRecording(StopCompletion completion);
    bool isRecording() const;
    // Called on the main queue with what a recording left when it ended by itself, a picture that
    // could not be written (a full disk) ending it as a stop would. Main thread.
    void setOnRecordingEnded(StopCompletion callback) { onRecordingEnded_ = std::move(callback); }

private:
    explicit CaptureStudio(Options options);
    std::string stem() const;
    // The main queue's end of a finished recording.
    void finished(const RecordingSession* session, StoppedRecording stopped, StopCompletion completion);

    // Ends the running recording when it is `session`, a write having failed. Main thread.
    void writeFailed(const std::shared_ptr<RecordingSession>& session);

    Options options_;
    StopCompletion onRecordingEnded_;
    // Measures the writer when no rate was given.
    std::unique_ptr<WriterRate> writerRate_;
    std::shared_ptr<RecordingSession> currentRecording() const;

    // The running recording, read by the capture's queue for each frame: a plain lock, which
    // ThreadSanitizer follows (libstdc++'s atomic shared pointer hides its own lock from it).
    mutable std::mutex recordingLock_;
    std::shared_ptr<RecordingSession> recording_;
    // Where the running recording's movie is, wherever the user moves it. Main thread.
    std::shared_ptr<const FileWhereabouts> whereabouts_;
    // Stopped recordings still being written. Main thread.
    std::vector<std::shared_ptr<RecordingSession>> finishing_;
};

}  // namespace tessaray
