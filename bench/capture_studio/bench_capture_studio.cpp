// The screen recording of the simulator's full size (1170x2532): frames offered at 60 a second for
// ten seconds, as the capture delivers them, and the share the recording keeps, at the full size
// and at the size the studio chooses from the writer's rate measured here as the studio measures
// it (WriterRate); against the movie writer's own rate when it is fed as fast as it can encode,
// measured in the same run; and a full-size screenshot's PNG against a copy of the frame. The
// writer's rate is compared with libx265 alone, through libavcodec with the writer's settings, on
// the same pictures already in 4:2:0 at the movie's size, and its time a picture is broken down
// by where its thread spent it. Then the same recording at sizes chosen with more and less
// headroom than the studio's, and the least that kept at least 99 % of the frames.
// Pin it to measure a small machine: taskset -c 0,1 build/bench/capture_studio/bench_capture_studio [quick]
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "FrameStampCodec.h"
#include "PhoneGeometry.h"
#include "PhoneRenderer.h"
#include "Platform/Imaging/YuvScaler.h"
#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"
#include "TessarayApp/CaptureStudio/ImageFileWriter.h"
#include "TessarayApp/CaptureStudio/RecordingSession.h"
#include "TessarayApp/CaptureStudio/WriterRate.h"

using namespace tessaray;
using namespace tessaray::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 1170;
constexpr int height = 2532;
constexpr int offeredRate = 60;
constexpr int offeredFrames = 600;
// Distinct pictures: the clock corner changes in every one, and the app in front every 30.
constexpr int pictureCount = 60;

std::vector<PixelBuffer> drawPictures() {
    const phonesim::PhoneGeometry geometry(width, height);
    std::vector<PixelBuffer> pictures;
    QImage image(width, height, QImage::Format_RGB32);
    for (int i = 0; i < pictureCount; ++i) {
        phonesim::PhoneState state;
        state.frontBundleIdentifier = (i / 30) % 2 ? "com.apple.Preferences" : "com.apple.springboard";
        phonesim::PhoneRenderer::draw(image, state, geometry);
        phonesim::FrameStampCodec::draw(image, {static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(i) * 16'666'667});
        PixelBuffer::Geometry layout{width, height, static_cast<std::size_t>(image.bytesPerLine())};
        pictures.push_back(*PixelBuffer::copyOf(image.constBits(), layout));
    }
    return pictures;
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

std::filesystem::path moviePath(const char* name) {
    return std::filesystem::temp_directory_path() / ("bench_capture_studio-" + std::to_string(::getpid()) + "-" + name + ".mov");
}

double milliseconds(std::chrono::nanoseconds elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

// One run of the writer fed as fast as it encodes: its frames a second from its first picture to
// its finished file (the encoder's opening left out, as it is from libx265 alone), and where its
// thread spent that time.
struct WriterRun {
    double rate = 0;
    HevcMovieWriter::Stages stages;
};
constexpr int writerFrames = 300;

WriterRun writerRun(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    const auto file = moviePath("writer");
    WriterRun run;
    {
        HevcMovieWriter writer(file, movieWidth, movieHeight);
        const auto start = Clock::now();
        for (int i = 0; i < writerFrames; ++i)
            writer.append(pictures[i % pictures.size()], static_cast<std::uint64_t>(i + 1) * 16'666'667);
        writer.finish();
        run.rate = writerFrames / seconds(Clock::now() - start);
        run.stages = writer.stages();
    }
    std::filesystem::remove(file);
    return run;
}

// The pictures converted as the writer converts them (BT.601 limited range, area-scaled) into
// frames of libavcodec's for a movie of width × height (of the same aspect as the pictures).
std::vector<AVFrame*> convertedPictures(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    std::vector<AVFrame*> frames;
    YuvScaler scaler;
    for (const auto& picture : pictures) {
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = movieWidth;
        frame->height = movieHeight;
        av_frame_get_buffer(frame, 0);
        const ImagePlane source{reinterpret_cast<const std::uint8_t*>(picture.data()), picture.width(), picture.height(),
                                picture.bytesPerRow(), ImagePlane::Layout::bgrx};
        scaler.convert(source, YuvScaler::Range::limited,
                       YuvPlanes{frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                                 frame->linesize[2], movieWidth, movieHeight});
        frames.push_back(frame);
    }
    return frames;
}

// Frames per second of libx265 alone with the writer's settings on ready 4:2:0 pictures, 300 of
// them in turn, a key frame asked for every 60 as the writer asks for one a second, its packets
// taken and dropped.
double x265AloneRate(const std::vector<AVFrame*>& frames, int movieWidth, int movieHeight) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    HevcMovieWriter::setEncoderOptions(encoder, movieWidth, movieHeight);
    // As the movie's muxer asks of the writer.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        say("libx265 does not open");
        std::exit(1);
    }
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) == 0) av_packet_unref(packet);
    };
    const auto start = Clock::now();
    for (int i = 0; i < writerFrames; ++i) {
        AVFrame* frame = frames[static_cast<std::size_t>(i) % frames.size()];
        frame->pts = static_cast<std::int64_t>(i) * (HevcMovieWriter::timescale / 60);
        frame->pict_type = i % 60 == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(encoder, frame);
        drain();
    }
    avcodec_send_frame(encoder, nullptr);
    drain();
    const double rate = writerFrames / seconds(Clock::now() - start);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    return rate;
}

// Milliseconds of the writer's conversion of one picture to the movie's size.
double conversionMs(const std::vector<PixelBuffer>& pictures, AVFrame* into, int movieWidth, int movieHeight) {
    YuvScaler scaler;
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i) {
        const auto& picture = pictures[static_cast<std::size_t>(i) % pictures.size()];
        scaler.convert(ImagePlane{reinterpret_cast<const std::uint8_t*>(picture.data()), picture.width(), picture.height(),
                                  picture.bytesPerRow(), ImagePlane::Layout::bgrx},
                       YuvScaler::Range::limited,
                       YuvPlanes{into->data[0], into->linesize[0], into->data[1], into->linesize[1], into->data[2],
                                 into->linesize[2], movieWidth, movieHeight});
    }
    return seconds(Clock::now() - start) * 1000 / 300;
}

// The writer against its encoder alone on the same pictures, in three pairs of runs one after the
// other so that both meet the same load (the medians), and where the writer's thread spent its
// time in its median run: converting, in libx265, writing, and the rest (its own bookkeeping),
// which add up to its time a picture. x265's own threads encode meanwhile, so the time in libx265
// is what the writer's thread waited there, not what x265 took: libx265 alone gives that.
void writerAgainstEncoder(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    const std::string size = std::to_string(movieWidth) + "x" + std::to_string(movieHeight);
    auto frames = convertedPictures(pictures, movieWidth, movieHeight);
    std::vector<WriterRun> writers;
    std::vector<double> encoders;
    for (int pair = 0; pair < 3; ++pair) {
        writers.push_back(writerRun(pictures, movieWidth, movieHeight));
        encoders.push_back(x265AloneRate(frames, movieWidth, movieHeight));
    }
    const double conversion = conversionMs(pictures, frames[0], movieWidth, movieHeight);
    for (AVFrame*& frame : frames) av_frame_free(&frame);
    std::sort(writers.begin(), writers.end(), [](const WriterRun& a, const WriterRun& b) { return a.rate < b.rate; });
    std::sort(encoders.begin(), encoders.end());
    const WriterRun& writer = writers[1];
    const double encoder = encoders[1];
    const double writerMs = 1000 / writer.rate;
    const auto perPicture = [](std::chrono::nanoseconds stage) { return milliseconds(stage) / writerFrames; };
    const double converting = perPicture(writer.stages.converting);
    const double encoding = perPicture(writer.stages.encoding);
    const double writing = perPicture(writer.stages.writing);
    say("movie writer at " + size + ": " + number(writer.rate) + " frames/s from BGRA; libx265 alone with the writer's "
        "settings on the same pictures in 4:2:0 " + number(encoder) + " frames/s (medians of 3 paired runs); ratio " +
        twoDecimals(writer.rate / encoder));
    say("  per picture: writer " + number(writerMs) + " ms, libx265 alone " + number(1000 / encoder) +
        " ms; the writer's thread spent " + number(converting) + " ms converting, " + number(encoding) +
        " ms in libx265 (waiting for its threads), " + number(writing) + " ms writing and " +
        number(std::max(0.0, writerMs - converting - encoding - writing)) + " ms on the rest; the conversion alone on one "
        "thread takes " + number(conversion) + " ms");
}

// A recording into a movie of width × height, offered 60 frames a second as the capture delivers
// them; its figures against the writer's own rate at that size. The frames kept.
int recording(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    const std::string size = std::to_string(movieWidth) + "x" + std::to_string(movieHeight);
    const double alone = writerRun(pictures, movieWidth, movieHeight).rate;
    say("movie writer alone: " + number(alone) + " frames/s at " + size);

    const auto file = moviePath("session");
    int kept = 0;
    const auto start = Clock::now();
    Clock::time_point finished;
    {
        RecordingSession session(file, movieWidth, movieHeight);
        for (int i = 0; i < offeredFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000ll * i / offeredRate));
            if (session.offer(pictures[i % pictures.size()], static_cast<std::uint64_t>(i + 1) * 16'666'667)) ++kept;
        }
        const auto offeredEnd = Clock::now();
        bool done = false;
        session.finish([&](std::optional<std::string>) { done = true; });
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished = Clock::now();
        say("finishing after the last frame: " + number(seconds(finished - offeredEnd) * 1000) + " ms");
    }
    std::filesystem::remove(file);
    const double sustained = kept / seconds(finished - start);
    say("recording at " + size + ", " + std::to_string(offeredRate) + " fps offered: " + std::to_string(kept) + " of " +
        std::to_string(offeredFrames) + " frames kept (" + number(100.0 * kept / offeredFrames) + " %), " +
        number(sustained) + " frames/s sustained (" + twoDecimals(sustained / alone) + "x the writer alone)");
    return kept;
}

// The writer's speed as the studio measures it when it starts, and the size it then records a
// full-size picture at.
struct Measured {
    HevcMovieWriter::Speed speed;
    std::pair<int, int> size;
};

Measured measuredSpeed() {
    const std::atomic<bool> never{false};
    const auto speed = WriterRate::measure(never);
    if (!speed) {
        say("the movie writer cannot be made here");
        std::exit(1);
    }
    const Measured measured{*speed, HevcMovieWriter::sustainableSize(width, height, *speed)};
    const auto rateAt = [&](int movieWidth, int movieHeight) {
        return std::to_string(movieWidth) + "x" + std::to_string(movieHeight) + " " +
               number(1 / (speed->secondsPerPicture + speed->secondsPerPixel * movieWidth * movieHeight)) + " frames/s";
    };
    say("the writer measured as the studio measures it: " + number(speed->secondsPerPicture * 1000) + " ms a picture + " +
        number(speed->secondsPerPixel * 1e9) + " ns a pixel (" + rateAt(WriterRate::largeWidth, WriterRate::largeHeight) +
        ", " + rateAt(WriterRate::smallWidth, WriterRate::smallHeight) + "); the studio records at " +
        std::to_string(measured.size.first) + "x" + std::to_string(measured.size.second) + " (" +
        twoDecimals(HevcMovieWriter::headroom) + "x 60 frames/s)");
    return measured;
}

// The size chosen from the measured speed with less and more headroom than the studio's, each
// recorded as above: the least headroom whose recording keeps at least 99 % of the frames
// offered is what this load asks for.
void headrooms(const std::vector<PixelBuffer>& pictures, const HevcMovieWriter::Speed& speed) {
    std::optional<double> least;
    for (const double headroom : {1.6, HevcMovieWriter::headroom, 1.0}) {
        const double slower = headroom / HevcMovieWriter::headroom;
        const auto [movieWidth, movieHeight] = HevcMovieWriter::sustainableSize(
            width, height, HevcMovieWriter::Speed{speed.secondsPerPicture * slower, speed.secondsPerPixel * slower});
        say("headroom " + twoDecimals(headroom) + ":");
        if (recording(pictures, movieWidth, movieHeight) * 100 >= offeredFrames * 99) least = headroom;
    }
    say("the least headroom that kept at least 99 %: " + (least ? twoDecimals(*least) : std::string("none")) +
        " (the studio's: " + twoDecimals(HevcMovieWriter::headroom) + ")");
}

// A screenshot as the main thread writes it, against a copy of the frame's bytes.
void screenshotTime(const std::vector<PixelBuffer>& pictures) {
    const auto file = moviePath("shot").replace_extension(".png");
    std::vector<std::uint64_t> writes, copies;
    std::vector<std::byte> copy(pictures[0].dataSize());
    for (int i = 0; i < 20; ++i) {
        const auto& picture = pictures[i % pictures.size()];
        auto start = Clock::now();
        ImageFileWriter::writeFrame(picture, file, 0, "png", 0.7);
        writes.push_back(static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count()));
        start = Clock::now();
        std::memcpy(copy.data(), picture.data(), copy.size());
        copies.push_back(static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count()));
    }
    std::filesystem::remove(file);
    say("screenshot PNG: p50 " + number(percentileUs(writes, 0.5) / 1000) + " ms, p95 " +
        number(percentileUs(writes, 0.95) / 1000) + " ms (" + number(percentileUs(writes, 0.5) / percentileUs(copies, 0.5)) +
        "x a frame memcpy of " + number(percentileUs(copies, 0.5)) + " us)");
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    say("cores to run on: " + std::to_string(HevcMovieWriter::availableCores()));
    const bool quick = argc >= 2 && std::string(argv[1]) == "quick";
    const auto pictures = drawPictures();
    screenshotTime(pictures);

    // The size the studio records at on these processors under this load, then (unless only that
    // is asked for) the full size and the headrooms around the studio's.
    const auto measured = measuredSpeed();
    const auto [movieWidth, movieHeight] = measured.size;
    recording(pictures, movieWidth, movieHeight);
    writerAgainstEncoder(pictures, movieWidth, movieHeight);
    if (quick) return 0;
    if (movieWidth != width) {
        recording(pictures, width, height);
        writerAgainstEncoder(pictures, width, height);
    }
    headrooms(pictures, measured.speed);
    return 0;
}
