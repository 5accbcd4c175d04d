#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"

#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TestFrames.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/MovieFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ThreadPlacement.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tessaray::testing {
namespace {

constexpr std::uint32_t hvc1 = 'h' | ('v' << 8) | ('c' << 16) | ('1' << 24);
constexpr std::uint64_t start = 5'000'000'000;

std::uint64_t at(double seconds) { return start + static_cast<std::uint64_t>(seconds * 1e9 + 0.5); }

TEST(HevcMovieWriterTest, SixHundredFramesAtSixtyASecondMakeTenSeconds) {
    TempDir folder;
    const auto file = folder.path() / "movie.mov";
    {
        std::vector<PixelBuffer> pictures;
        for (int i = 0; i < 8; ++i) pictures.push_back(patternFrame(320, 640, 0, i * 5));
        HevcMovieWriter writer(file, 320, 640);
        for (int i = 0; i < 600; ++i) ASSERT_TRUE(writer.append(pictures[i % 8], at(i / 60.0))) << i;
        writer.finish();
    }
    const auto movie = readMovie(file);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->codec, "hevc");
    EXPECT_EQ(movie->codecTag, hvc1);
    EXPECT_EQ(movie->width, 320);
    EXPECT_EQ(movie->height, 640);
    EXPECT_EQ(movie->frames, 600);
    EXPECT_NEAR(movie->durationSeconds, 10.0, 1e-4);
    const PlayedMovie played = playMovie(file);
    EXPECT_TRUE(played.playsCleanly()) << played.probeErrors << played.decodeErrors;
    EXPECT_EQ(played.codecTag, "hvc1");
    EXPECT_EQ(played.decodedFrames, 600);
    EXPECT_NEAR(played.durationSeconds, 10.0, 0.02);
}

// A recording that never finishes, because its process is killed or its disk is full, is a movie
// of what was written up to then: a second or so short at most, and nothing after it unreadable.
TEST(HevcMovieWriterTest, WhatWasRecordedBeforeAKillOrAFullDiskPlays) {
    TempDir folder;
    std::vector<PixelBuffer> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(noiseFrame(160, 320, i));
    constexpr int frames = 180;  // 3 s at 60 a second.
    const auto record = [&](const std::filesystem::path& file, bool finish) {
        HevcMovieWriter writer(file, 160, 320);
        for (int i = 0; i < frames; ++i) writer.append(pictures[i % 8], at(i / 60.0));
        if (finish) writer.finish();
    };
    const auto whole = folder.path() / "whole.mov";
    record(whole, true);

    const auto killed = folder.path() / "killed.mov";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        record(killed, false);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto full = folder.path() / "full.mov";
    const auto wholeSize = std::filesystem::file_size(whole);
    {
        const FileSizeLimit limit(wholeSize * 6 / 10);
        EXPECT_THROW(record(full, true), CaptureStudioError);
    }
    EXPECT_LE(std::filesystem::file_size(full), wholeSize * 6 / 10);

    struct Case {
        const char* label;
        std::filesystem::path file;
        std::int64_t fewest, most;
    };
    for (const Case& c : {Case{"killed", killed, 120, frames - 1}, Case{"full disk", full, 60, frames * 6 / 10}}) {
        SCOPED_TRACE(c.label);
        const PlayedMovie played = playMovie(c.file);
        EXPECT_TRUE(played.playsCleanly()) << played.probeErrors << played.decodeErrors;
        EXPECT_EQ(played.codecTag, "hvc1");
        EXPECT_GE(played.decodedFrames, c.fewest);
        EXPECT_LE(played.decodedFrames, c.most);
        // At the capture's speed.
        EXPECT_NEAR(played.durationSeconds, played.decodedFrames / 60.0, 0.02);
    }
}

// A recording keeps to the processors its program was given: x265 moves the threads of its pool
// and frame encoders onto every processor of the machine's node unless kept from it. The writer
// runs in a child pinned to one processor, which reports its threads that may run elsewhere.
TEST(HevcMovieWriterTest, TheEncodersThreadsKeepToTheProcessorsGiven) {
    const auto one = oneOfSeveralProcessors();
    if (!one) GTEST_SKIP() << "this test may run on one processor only: no thread could leave it";
    TempDir folder;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string text;
        try {
            pinThisProcess(*one);
            std::vector<PixelBuffer> pictures;
            for (int i = 0; i < 4; ++i) pictures.push_back(noiseFrame(320, 640, i));
            HevcMovieWriter writer(folder.path() / "pinned.mov", 320, 640);
            for (int i = 0; i < 60; ++i) writer.append(pictures[i % 4], at(i / 60.0));
            for (const std::string& thread : threadsOffCores(::getpid(), *one)) text += thread + "\n";
            writer.finish();
        } catch (const std::exception& error) {
            text += std::string("failed: ") + error.what() + "\n";
        }
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "") << "given " << coreList(*one);
}

// The movie plays at the speed of the capture: 120 frames a second for a second last a second.
// A frame whose time does not advance on the movie's clock, or lies before the first, is left out.
TEST(HevcMovieWriterTest, EachPictureShowsAtItsCaptureTime) {
    struct Append {
        std::uint64_t time;
        bool written;
    };
    std::vector<Append> appends;
    for (int i = 0; i < 120; ++i) appends.push_back({at(i / 120.0), true});
    appends.insert(appends.begin() + 60, {at(59 / 120.0), false});
    appends.insert(appends.begin() + 30, {at(29 / 120.0) + 5'000, false});
    appends.push_back({start - 1, false});
    TempDir folder;
    const auto file = folder.path() / "movie.mov";
    {
        HevcMovieWriter writer(file, 64, 128);
        for (std::size_t i = 0; i < appends.size(); ++i)
            EXPECT_EQ(writer.append(patternFrame(64, 128, 0, static_cast<int>(i)), appends[i].time), appends[i].written) << i;
        writer.finish();
    }
    const auto movie = readMovie(file);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->frames, 120);
    for (int i = 0; i < 120; ++i) EXPECT_NEAR(movie->presentationTimes[i], i / 120.0, 1e-4) << i;
    EXPECT_NEAR(movie->durationSeconds, 1.0, 1e-4);
    const PlayedMovie played = playMovie(file);
    EXPECT_TRUE(played.playsCleanly()) << played.probeErrors << played.decodeErrors;
    EXPECT_NEAR(played.durationSeconds, 1.0, 0.02);
}

// A capture that pauses and resumes: each picture lasts until the next, also where a fragment ends
// (each second), and the last as long as the gap before it.
TEST(HevcMovieWriterTest, UnevenTimesKeepTheirPlacesAcrossFragments) {
    const std::vector<double> times{0, 0.5, 0.99, 1.0, 1.5, 1.99, 2.0, 2.01, 2.6};
    TempDir folder;
    const auto file = folder.path() / "movie.mov";
    ::testing::internal::CaptureStderr();
    {
        HevcMovieWriter writer(file, 64, 128);
        for (std::size_t i = 0; i < times.size(); ++i) ASSERT_TRUE(writer.append(patternFrame(64, 128, 0, static_cast<int>(i)), at(times[i])));
        writer.finish();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto movie = readMovie(file);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->presentationTimes.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(movie->presentationTimes[i], times[i], 1e-4) << i;
    EXPECT_NEAR(movie->durationSeconds, 3.19, 1e-4);
    const PlayedMovie played = playMovie(file);
    EXPECT_TRUE(played.playsCleanly()) << played.probeErrors << played.decodeErrors;
}

TEST(HevcMovieWriterTest, APictureOfAnotherSizeFitsWithItsAspect) {
    struct Case {
        int width, height, outputWidth, outputHeight;
        HevcMovieWriter::Placement placement;
    };
    const Case cases[]{
        {1170, 2532, 1170, 2532, {0, 0, 1170, 2532}},
        {585, 1266, 1170, 2532, {0, 0, 1170, 2532}},
        // Landscape into portrait: bars above and below.
        {2532, 1170, 1170, 2532, {0, 996, 1170, 540}},
        // Wider than tall by less: bars at the sides, on even columns.
        {100, 100, 1170, 2532, {0, 680, 1170, 1170}},
        {1000, 3000, 1170, 2532, {162, 0, 844, 2532}},
        {3, 1, 64, 128, {0, 54, 64, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(HevcMovieWriter::placement(c.width, c.height, c.outputWidth, c.outputHeight), c.placement);
    }

    TempDir folder;
    const auto file = folder.path() / "movie.mov";
    {
        HevcMovieWriter writer(file, 64, 128);
        EXPECT_TRUE(writer.append(patternFrame(64, 128), at(0)));
        EXPECT_TRUE(writer.append(patternFrame(128, 64), at(0.1)));
        EXPECT_TRUE(writer.append(patternFrame(33, 17), at(0.2)));
        EXPECT_TRUE(writer.append(patternFrame(64, 128), at(0.3)));
        writer.finish();
    }
    const auto movie = readMovie(file);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->frames, 4);
    EXPECT_EQ(movie->width, 64);
    EXPECT_EQ(movie->height, 128);
}

// A player that follows the movie's colour tags shows the capture's colours, also when the
// capture is scaled down into the movie: the tags say what the conversion wrote.
TEST(HevcMovieWriterTest, APlayerShowsTheCapturesColoursFromTheTags) {
    struct Colour {
        std::uint8_t r, g, b;
    };
    const Colour colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {120, 160, 225}, {20, 13, 13}};
    constexpr int band = 64;
    const int bands = static_cast<int>(std::size(colours));
    // Twice the movie's size: the area filter halves it.
    const int width = 2 * 96, height = 2 * band * bands;
    auto frame = *PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData()) + static_cast<std::size_t>(y) * frame.bytesPerRow();
        const Colour c = colours[y / (2 * band)];
        for (int x = 0; x < width; ++x) {
            row[4 * x] = c.b;
            row[4 * x + 1] = c.g;
            row[4 * x + 2] = c.r;
            row[4 * x + 3] = 255;
        }
    }
    TempDir folder;
    const auto file = folder.path() / "movie.mov";
    {
        HevcMovieWriter writer(file, width / 2, height / 2);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.append(frame, at(i / 60.0)));
        writer.finish();
    }
    const std::string rgb = firstPictureRGB(file);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(width / 2) * (height / 2) * 3);
    for (int i = 0; i < bands; ++i) {
        SCOPED_TRACE("band " + std::to_string(i));
        const std::size_t at = (static_cast<std::size_t>(i * band + band / 2) * (width / 2) + width / 4) * 3;
        EXPECT_NEAR(static_cast<std::uint8_t>(rgb[at]), colours[i].r, 6);
        EXPECT_NEAR(static_cast<std::uint8_t>(rgb[at + 1]), colours[i].g, 6);
        EXPECT_NEAR(static_cast<std::uint8_t>(rgb[at + 2]), colours[i].b, 6);
    }
}

// The writer's measured speed must cover 60 pictures a second with a quarter to spare: the
// largest size of the picture's aspect whose pictures take 1/75 s, what every picture takes
// whatever its size included.
TEST(HevcMovieWriterTest, TheSustainableSizeKeepsTheAspectWithinTheMeasuredSpeed) {
    struct Case {
        int width, height;
        HevcMovieWriter::Speed speed;
        std::pair<int, int> size;
    };
    const Case cases[]{
        // Only pixels: 800 000 of them in 1/75 s.
        {1170, 2532, {0, 1 / 60e6}, {608, 1314}},
        {1170, 2532, {0, 1 / 120e6}, {858, 1860}},
        {390, 844, {0, 1 / 60e6}, {390, 844}},
        {1170, 2532, {0, 1 / 30e6}, {428, 930}},
        {2532, 1170, {0, 1 / 30e6}, {930, 428}},
        // Exactly enough for the whole picture, and a little less.
        {1170, 2532, {0, 1 / (1170.0 * 2532 * 75)}, {1170, 2532}},
        {1170, 2532, {0, 1 / (1170.0 * 2532 * 75 - 1000)}, {1168, 2530}},
        // Half of 1/75 s goes on every picture: the other half takes 800 000 pixels.
        {1170, 2532, {1 / 150.0, 1 / 120e6}, {608, 1314}},
        // Every picture takes longer than 1/75 s: a quarter of each side.
        {1170, 2532, {1 / 60.0, 1 / 120e6}, {292, 632}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.speed.secondsPerPicture) +
                     " s + " + std::to_string(c.speed.secondsPerPixel * 1e9) + " ns a pixel");
        EXPECT_EQ(HevcMovieWriter::sustainableSize(c.width, c.height, c.speed), c.size);
    }
}

TEST(HevcMovieWriterTest, OddSidesAreOnePixelShort) {
    TempDir folder;
    const auto file = folder.path() / "movie.mov";
    {
        HevcMovieWriter writer(file, 65, 129);
        EXPECT_EQ(writer.width(), 64);
        EXPECT_EQ(writer.height(), 128);
        writer.append(patternFrame(65, 129), at(0));
        writer.finish();
    }
    const auto movie = readMovie(file);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->width, 64);
    EXPECT_EQ(movie->height, 128);
}

TEST(HevcMovieWriterTest, AFileThatCannotBeMadeOrWrittenFails) {
    TempDir folder;
    try {
        HevcMovieWriter writer(folder.path() / "missing" / "movie.mov", 64, 128);
        FAIL() << "no error";
    } catch (const CaptureStudioError& error) {
        EXPECT_EQ(error.kind(), CaptureStudioError::Kind::cannotCreateWriter);
        EXPECT_EQ(error.description(), "No such file or directory");
    }
    // As on a full disk: the pictures cannot be stored and the movie cannot be completed.
    const FileSizeLimit limit(16 * 1024);
    HevcMovieWriter writer(folder.path() / "movie.mov", 640, 640);
    try {
        for (int i = 0; i < 30; ++i) writer.append(noiseFrame(640, 640, i), at(i / 30.0));
        writer.finish();
        FAIL() << "no error";
    } catch (const CaptureStudioError& error) {
        EXPECT_EQ(error.kind(), CaptureStudioError::Kind::writeFailed);
        EXPECT_EQ(error.description(), "File too large");
    }
    // Not a single fragment was written: no movie is left.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "movie.mov"));
}

}  // namespace
}  // namespace tessaray::testing
