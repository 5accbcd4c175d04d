/*
 * Drives a studio through screenshots and recordings in a temporary folder and checks the files,
 * the reported results and the logged lines. Frames go from the test to a writer on its own
 * thread, and the result of a stop comes back through a main queue that runs when the test pumps
 * it. Tests therefore wait by running that queue, against real time, and then read the movie back
 * from disk. The wall clock behind the file names is a fixture variable, so names are predictable
 * and collisions can be made on purpose.
 */
#include "TessarayApp/CaptureStudio/CaptureStudio.h"

#include "TessarayApp/CaptureStudio/CaptureFiles.h"
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"
#include "TestFrames.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/MovieFile.h"
#include "TestSupport/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// A writer that keeps any picture here at 60 a second, so no test waits for a measurement.
constexpr HevcMovieWriter::Speed fullSizeRate{0, 1e-12};

// Expected names are built from this same instant by CaptureFiles::stem, so the tests hold in
// whatever time zone they run.
const auto shotMoment = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));

class CaptureStudioTest : public ::testing::Test {
protected:
    CaptureStudioTest() {
        // The clock callback reads the fixture's member at the time of the call, so a test that
        // changes now also changes the name of the next capture.
        studio = CaptureStudio::create(CaptureStudio::Options{folder.path(), loop.get(), [this] { return now; }, fullSizeRate});
    }

    // Runs the main queue until `done`, for at most 30 s.
    bool runUntil(const std::function<bool()>& done) {
        // The deadline is on the real clock, because the writer thread does real work that the
        // virtual clock knows nothing of.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Completions are run here, on the test's thread; the short sleep after it leaves the
            // writer time to post the next one.
            loop->runUntilIdle();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Stops the recording and waits for its completion.
    CaptureStudio::StoppedRecording stopped() {
        std::optional<CaptureStudio::StoppedRecording> result;
        studio->stopRecording([&](const CaptureStudio::StoppedRecording& stopped) { result = stopped; });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        // After a timeout the expectation above has already failed, and a default result lets the
        // test go on to its own checks instead of throwing.
        return result.value_or(CaptureStudio::StoppedRecording{});
    }
    std::optional<std::filesystem::path> stop() { return stopped().movie; }
    std::filesystem::path named(const std::string& suffix) const {
        return folder.path() / (CaptureFiles::stem(shotMoment) + suffix);
    }

    TempDir folder;
    VirtualClock clock;
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>(clock);
    std::chrono::system_clock::time_point now = shotMoment;
    // Declared last, so it is destroyed first, while the queue it was given as a plain pointer and
    // the folder still exist.
    std::shared_ptr<CaptureStudio> studio;
};

TEST_F(CaptureStudioTest, ScreenshotsOfOneSecondKeepEachOther) {
    EXPECT_EQ(studio->saveScreenshot(std::nullopt), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    EXPECT_EQ(studio->saveScreenshot(patternFrame(30, 60)), named(".png"));
    // Still within the same second: 900 ms on top of a whole second leaves the stem unchanged, so
    // the next file needs a number.
    now += 900ms;
    EXPECT_EQ(studio->saveScreenshot(patternFrame(40, 80)), named("-2.png"));
    EXPECT_EQ(studio->saveScreenshot(patternFrame(50, 100)), named("-3.png"));
    // The three pictures differ in size, so reading the sizes back shows that no later screenshot
    // overwrote an earlier one.
    EXPECT_EQ(QImage(QString::fromStdString(named(".png").string())).size(), QSize(30, 60));
    EXPECT_EQ(QImage(QString::fromStdString(named("-2.png").string())).size(), QSize(40, 80));
    EXPECT_EQ(QImage(QString::fromStdString(named("-3.png").string())).size(), QSize(50, 100));
}

TEST_F(CaptureStudioTest, AScreenshotThatCannotBeWrittenLeavesNoFileAndSaysWhy) {
    // The folder "gone" is never created, so the write has to fail.
    const auto missing = CaptureStudio::create(CaptureStudio::Options{folder.path() / "gone", loop.get(), [this] { return now; }, fullSizeRate});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(missing->saveScreenshot(patternFrame(30, 60)), std::nullopt);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("CaptureStudio writeFrame failed: ", 0), 0u) << line;
}

TEST_F(CaptureStudioTest, ARecordingIsWrittenOnItsOwnThreadAndCompletesOnTheMainQueue) {
    ::testing::internal::CaptureStderr();
    studio->startRecording(64, 128);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CaptureStudio: recording → " + named(".mov").string() + "\n");
    EXPECT_TRUE(studio->isRecording());
    // A second start changes nothing: one file, the same recording.
    studio->startRecording(320, 640);
    EXPECT_FALSE(std::filesystem::exists(named("-2.mov")));

    // Paced, so that no frame finds the queue full.
    for (int i = 0; i < 10; ++i) {
        // Capture times are a sixtieth of a second apart, while the real pace is 20 ms a frame.
        studio->appendFrame(patternFrame(64, 128, 1'000'000'000 + i * 16'666'667ull, i));
        std::this_thread::sleep_for(20ms);
    }
    bool completed = false;
    std::optional<std::filesystem::path> result;
    studio->stopRecording([&](const CaptureStudio::StoppedRecording& stopped) {
        completed = true;
        result = stopped.movie;
        EXPECT_EQ(stopped.failure, std::nullopt);
    });
    EXPECT_FALSE(studio->isRecording());
    // Frames after the stop are not the movie's.
    studio->appendFrame(patternFrame(64, 128, 2'000'000'000));
    // This cannot race with the writer: even if the movie is already finished, the completion
    // waits until the main queue is run below.
    EXPECT_FALSE(completed);
    ASSERT_TRUE(runUntil([&] { return completed; }));
    EXPECT_EQ(result, named(".mov"));
    const auto movie = readMovie(named(".mov"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->width, 64);
    EXPECT_EQ(movie->height, 128);
    // Up to two frames may be dropped on a slow machine. The upper bound also shows that the frame
    // appended after the stop was left out.
    EXPECT_GE(movie->frames, 8);
    EXPECT_LE(movie->frames, 10);
}

TEST_F(CaptureStudioTest, StoppingWithoutARecordingReportsNoFileAtOnce) {
    bool completed = false;
    studio->stopRecording([&](const CaptureStudio::StoppedRecording& stopped) {
        completed = true;
        EXPECT_EQ(stopped.movie, std::nullopt);
        EXPECT_EQ(stopped.failure, std::nullopt);
    });
    // The callback has run before stopRecording returned, and nothing was left on the queue for
    // later.
    EXPECT_TRUE(completed);
    EXPECT_FALSE(loop->hasPendingWork());
}

TEST_F(CaptureStudioTest, ANewRecordingMayStartWhileTheLastOneFinishes) {
    studio->startRecording(64, 128);
    studio->appendFrame(patternFrame(64, 128, 1'000'000'000));
    std::optional<std::filesystem::path> first;
    studio->stopRecording([&](const CaptureStudio::StoppedRecording& stopped) { first = stopped.movie; });
    // The first recording's completion has not been delivered yet, as the queue has not run. Its
    // file already holds the plain name, so this one gets -2.
    studio->startRecording(32, 64);
    studio->appendFrame(patternFrame(32, 64, 1'000'000'000));
    const auto second = stop();
    // The stop above also pumps the queue, so the first completion may have arrived by now; this
    // covers the case where it has not.
    ASSERT_TRUE(runUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first, named(".mov"));
    EXPECT_EQ(second, named("-2.mov"));
    EXPECT_EQ(readMovie(named(".mov"))->width, 64);
    EXPECT_EQ(readMovie(named("-2.mov"))->width, 32);
}

TEST_F(CaptureStudioTest, AStudioThatGoesCompletesItsRecording) {
    studio->startRecording(64, 128);
    studio->appendFrame(patternFrame(64, 128, 1'000'000'000));
    studio.reset();
    // The queue is never run here, so the movie must be complete on disk by the time the reset
    // returns.
    const auto movie = readMovie(named(".mov"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->frames, 1);
}

// The writes into a deleted folder go on without a word; the file is gone all the same.
TEST_F(CaptureStudioTest, ARecordingWhoseFolderWasDeletedIsNotReportedSaved) {
    const auto folderGoing = folder.path() / "Desktop";
    std::filesystem::create_directory(folderGoing);
    studio = CaptureStudio::create(CaptureStudio::Options{folderGoing, loop.get(), [this] { return now; }, fullSizeRate});
    ::testing::internal::CaptureStderr();
    // The file must be open before its folder is removed; on Linux an open file can still be
    // written after its name is gone.
    studio->startRecording(64, 128);
    studio->appendFrame(patternFrame(64, 128, 1'000'000'000));
    std::filesystem::remove_all(folderGoing);
    studio->appendFrame(patternFrame(64, 128, 1'100'000'000));
    EXPECT_EQ(stop(), std::nullopt);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("CaptureStudio: finish failed No such file or directory\n"), std::string::npos) << lines;
}

// Moved with its folder while it is written, the movie is whole at its new place.
TEST_F(CaptureStudioTest, ARecordingWhoseFolderWasMovedIsSavedWhereItWent) {
    const auto desktop = folder.path() / "Desktop";
    const auto moved = folder.path() / "Elsewhere";
    std::filesystem::create_directory(desktop);
    studio = CaptureStudio::create(CaptureStudio::Options{desktop, loop.get(), [this] { return now; }, fullSizeRate});
    const auto name = CaptureFiles::stem(shotMoment) + ".mov";
    studio->startRecording(64, 128);
    studio->appendFrame(patternFrame(64, 128, 1'000'000'000));
    std::filesystem::rename(desktop, moved);
    studio->appendFrame(patternFrame(64, 128, 1'100'000'000, 1));
    const auto result = stopped();
    // The name the recording started with no longer exists, so the reported path has to be the new
    // one.
    EXPECT_EQ(result.movie, moved / name);
    EXPECT_EQ(result.failure, std::nullopt);
    const auto movie = readMovie(moved / name);
    ASSERT_TRUE(movie);
    // One picture was appended before the move and one after it, and both must be in the same
    // file.
    EXPECT_EQ(movie->frames, 2);
}

// A disk that fills up ends the movie at its last whole fragment: that much is kept, and said.
TEST_F(CaptureStudioTest, ARecordingCutShortByAFullDiskKeepsWhatWasWrittenAndSaysHowLong) {
    const auto movie = named(".mov");
    studio->startRecording(160, 320);
    std::vector<PixelBuffer> pictures;
    // Noise compresses badly, so the file grows quickly; eight pictures are made once and reused
    // with new times.
    for (int i = 0; i < 8; ++i) pictures.push_back(noiseFrame(160, 320, i));
    // Every frame is taken (the writer's queue is waited for), until a whole fragment plays: the
    // file grows by the writer's buffer, so its size alone does not tell that one is on disk.
    std::uint64_t time = 1'000'000'000;
    std::error_code ignored;
    const auto aFragmentPlays = [&] {
        // A small file is not worth parsing; the size check spares reading the movie on the early
        // rounds.
        if (std::filesystem::file_size(movie, ignored) < 64 * 1024) return false;
        const auto kept = readMovie(movie);
        return kept && !kept->presentationTimes.empty();
    };
    // The costly check runs on every sixteenth frame only, and the loop gives up after 3600
    // frames, which is 60 s at 60 a second.
    for (int i = 0; i % 16 != 0 || !aFragmentPlays(); ++i) {
        ASSERT_LT(i, 3600) << "no fragment written in a minute of movie";
        const PixelBuffer frame = pictures[i % 8].repeated(time);
        time += 16'666'667;
        while (!studio->appendFrame(frame)) std::this_thread::yield();
    }
    CaptureStudio::StoppedRecording result;
    {
        // The limit is the file's present size, so whatever the stop still has to add past that
        // point fails with the system's "File too large". It covers the stop alone, and the movie
        // is read back after it is lifted.
        const FileSizeLimit full(std::filesystem::file_size(movie));
        ::testing::internal::CaptureStderr();
        result = stopped();
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(result.failure, "File too large");
    ASSERT_EQ(result.movie, movie);
    const auto kept = readMovie(movie);
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->frames, 1);
    EXPECT_GT(result.keptSeconds, 0);
    // The kept pictures and the last one's time on screen.
    EXPECT_NEAR(result.keptSeconds, kept->presentationTimes.back() - kept->presentationTimes.front() + 1.0 / 60, 0.02);
    // The time has moved on one step for each frame taken, so the right side is the length of the
    // whole recording; the kept part must be shorter.
    EXPECT_LT(result.keptSeconds, static_cast<double>(time - 1'000'000'000) / 1e9);
}

TEST_F(CaptureStudioTest, ARecordingThatCannotStartLeavesNoFile) {
    try {
        // A width of 1 << 20 is 1048576 pixels, which is refused in the call itself, on the
        // caller's thread.
        studio->startRecording(1 << 20, 2);
        FAIL() << "no error";
    } catch (const CaptureStudioError& error) {
        EXPECT_EQ(error.description(), "cannotAddInput");
    }
    EXPECT_FALSE(studio->isRecording());
    // The name reserved for the movie must not stay behind as an empty file.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace tessaray::testing
