#include "TessarayApp/CaptureStudio/CaptureStudio.h"

#include "TessarayApp/CaptureStudio/CaptureFiles.h"
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TestFrames.h"
#include "TestSupport/MovieFile.h"
#include "TestSupport/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

const auto shotMoment = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));

class CaptureStudioTest : public ::testing::Test {
protected:
    CaptureStudioTest() {
        studio = CaptureStudio::create(CaptureStudio::Options{folder.path(), loop.get(), [this] { return now; }, 16});
    }

    // Runs the main queue until `done`, for at most 30 s.
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop->runUntilIdle();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Stops the recording and waits for its completion.
    std::optional<std::filesystem::path> stop() {
        std::optional<std::optional<std::filesystem::path>> result;
        studio->stopRecording([&](std::optional<std::filesystem::path> movie) { result = std::move(movie); });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        return result ? *result : std::nullopt;
    }
    std::filesystem::path named(const std::string& suffix) const {
        return folder.path() / (CaptureFiles::stem(shotMoment) + suffix);
    }

    TempDir folder;
    VirtualClock clock;
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>(clock);
    std::chrono::system_clock::time_point now = shotMoment;
    std::shared_ptr<CaptureStudio> studio;
};

TEST_F(CaptureStudioTest, ScreenshotsOfOneSecondKeepEachOther) {
    EXPECT_EQ(studio->saveScreenshot(std::nullopt), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    EXPECT_EQ(studio->saveScreenshot(patternFrame(30, 60)), named(".png"));
    now += 900ms;
    EXPECT_EQ(studio->saveScreenshot(patternFrame(40, 80)), named("-2.png"));
    EXPECT_EQ(studio->saveScreenshot(patternFrame(50, 100)), named("-3.png"));
    EXPECT_EQ(QImage(QString::fromStdString(named(".png").string())).size(), QSize(30, 60));
    EXPECT_EQ(QImage(QString::fromStdString(named("-2.png").string())).size(), QSize(40, 80));
    EXPECT_EQ(QImage(QString::fromStdString(named("-3.png").string())).size(), QSize(50, 100));
}

TEST_F(CaptureStudioTest, AScreenshotThatCannotBeWrittenLeavesNoFileAndSaysWhy) {
    const auto missing = CaptureStudio::create(CaptureStudio::Options{folder.path() / "gone", loop.get(), [this] { return now; }});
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
        studio->appendFrame(patternFrame(64, 128, 1'000'000'000 + i * 16'666'667ull, i));
        std::this_thread::sleep_for(20ms);
    }
    bool completed = false;
    std::optional<std::filesystem::path> result;
    studio->stopRecording([&](std::optional<std::filesystem::path> movie) {
        completed = true;
        result = std::move(movie);
    });
    EXPECT_FALSE(studio->isRecording());
    // Frames after the stop are not the movie's.
    studio->appendFrame(patternFrame(64, 128, 2'000'000'000));
    EXPECT_FALSE(completed);
    ASSERT_TRUE(runUntil([&] { return completed; }));
    EXPECT_EQ(result, named(".mov"));
    const auto movie = readMovie(named(".mov"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->width, 64);
    EXPECT_EQ(movie->height, 128);
    EXPECT_GE(movie->frames, 8);
    EXPECT_LE(movie->frames, 10);
}

TEST_F(CaptureStudioTest, StoppingWithoutARecordingReportsNoFileAtOnce) {
    bool completed = false;
    studio->stopRecording([&](std::optional<std::filesystem::path> movie) {
        completed = true;
        EXPECT_EQ(movie, std::nullopt);
    });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(loop->hasPendingWork());
}

TEST_F(CaptureStudioTest, ANewRecordingMayStartWhileTheLastOneFinishes) {
    studio->startRecording(64, 128);
    studio->appendFrame(patternFrame(64, 128, 1'000'000'000));
    std::optional<std::filesystem::path> first;
    studio->stopRecording([&](std::optional<std::filesystem::path> movie) { first = std::move(movie); });
    studio->startRecording(32, 64);
    studio->appendFrame(patternFrame(32, 64, 1'000'000'000));
    const auto second = stop();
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
    const auto movie = readMovie(named(".mov"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->frames, 1);
}

// The writes into a deleted folder go on without a word; the file is gone all the same.
TEST_F(CaptureStudioTest, ARecordingWhoseFolderWasDeletedIsNotReportedSaved) {
    const auto folderGoing = folder.path() / "Desktop";
    std::filesystem::create_directory(folderGoing);
    studio = CaptureStudio::create(CaptureStudio::Options{folderGoing, loop.get(), [this] { return now; }});
    ::testing::internal::CaptureStderr();
    studio->startRecording(64, 128);
    studio->appendFrame(patternFrame(64, 128, 1'000'000'000));
    std::filesystem::remove_all(folderGoing);
    studio->appendFrame(patternFrame(64, 128, 1'100'000'000));
    EXPECT_EQ(stop(), std::nullopt);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("CaptureStudio: finish failed No such file or directory\n"), std::string::npos) << lines;
}

TEST_F(CaptureStudioTest, ARecordingThatCannotStartLeavesNoFile) {
    try {
        studio->startRecording(1 << 20, 2);
        FAIL() << "no error";
    } catch (const CaptureStudioError& error) {
        EXPECT_EQ(error.description(), "cannotAddInput");
    }
    EXPECT_FALSE(studio->isRecording());
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace tessaray::testing
