// The screen recording of the simulator's full size (1170x2532): frames offered at 60 a second for
// ten seconds, as the capture delivers them, and what the recording keeps of them, at the full size
// and at the size the studio records it at on the processors it may use; against the movie
// writer's own rate when it is fed as fast as it can encode, measured in the same run; and a
// full-size screenshot's PNG against a copy of the frame. Then the same recording at budgets of
// pixels per processor around the studio's, and the largest of them that kept at least 99 % of
// the frames (the figure the studio's budget follows). The writer's rate is compared with libx265
// alone, through libavcodec with the writer's parameters, on the same pictures already in 4:2:0 at
// the movie's size, and with the conversion alone (on every vector path the program may take):
// in processor time, which adds up where the wall clock does not (the writer converts while
// x265's threads encode), what the writer spends beyond them is its muxing and file writes.
// Pin it to measure a small machine: taskset -c 0,1 build/bench/capture_studio/bench_capture_studio [quick]
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <sched.h>
#include <time.h>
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
#include "Platform/Imaging/VectorPath.h"
#include "Platform/Imaging/YuvScaler.h"
#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"
#include "TessarayApp/CaptureStudio/ImageFileWriter.h"
#include "TessarayApp/CaptureStudio/RecordingSession.h"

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

// The processor time of every thread of this process so far.
double processMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A run's frames per second and processor milliseconds per frame (all its threads).
struct Rate {
    double framesPerSecond = 0;
    double processorMsPerFrame = 0;
};

template <class Work>
Rate timedRun(int frames, Work work) {
    const auto start = Clock::now();
    const double processorBefore = processMs();
    work();
    return {frames / seconds(Clock::now() - start), (processMs() - processorBefore) / frames};
}

std::filesystem::path moviePath(const char* name) {
    return std::filesystem::temp_directory_path() / ("bench_capture_studio-" + std::to_string(::getpid()) + "-" + name + ".mov");
}

// Frames per second the writer encodes into a movie of width × height when it never waits for a
// frame.
Rate writerRate(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    const auto file = moviePath("writer");
    const Rate rate = timedRun(300, [&] {
        HevcMovieWriter writer(file, movieWidth, movieHeight);
        for (int i = 0; i < 300; ++i)
            writer.append(pictures[i % pictures.size()], static_cast<std::uint64_t>(i + 1) * 16'666'667);
        writer.finish();
    });
    std::filesystem::remove(file);
    return rate;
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
// them in turn, its packets taken and dropped.
Rate x265AloneRate(const std::vector<AVFrame*>& frames, int movieWidth, int movieHeight) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = movieWidth;
    encoder->height = movieHeight;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, HevcMovieWriter::timescale};
    encoder->framerate = AVRational{60, 1};
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    av_opt_set_int(encoder->priv_data, "forced-idr", 1, 0);
    av_opt_set(encoder->priv_data, "x265-params", HevcMovieWriter::x265Parameters().c_str(), 0);
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        say("libx265 does not open");
        std::exit(1);
    }
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) == 0) av_packet_unref(packet);
    };
    const Rate rate = timedRun(300, [&] {
        for (int i = 0; i < 300; ++i) {
            AVFrame* frame = frames[static_cast<std::size_t>(i) % frames.size()];
            frame->pts = static_cast<std::int64_t>(i) * (HevcMovieWriter::timescale / 60);
            avcodec_send_frame(encoder, frame);
            drain();
        }
        avcodec_send_frame(encoder, nullptr);
        drain();
    });
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    return rate;
}

// Processor milliseconds of the writer's conversion of one picture to the movie's size, on `path`.
double conversionMs(const std::vector<PixelBuffer>& pictures, AVFrame* into, int movieWidth, int movieHeight, VectorPath path) {
    YuvScaler scaler(path);
    return timedRun(300, [&] {
        for (int i = 0; i < 300; ++i) {
            const auto& picture = pictures[static_cast<std::size_t>(i) % pictures.size()];
            scaler.convert(ImagePlane{reinterpret_cast<const std::uint8_t*>(picture.data()), picture.width(), picture.height(),
                                      picture.bytesPerRow(), ImagePlane::Layout::bgrx},
                           YuvScaler::Range::limited,
                           YuvPlanes{into->data[0], into->linesize[0], into->data[1], into->linesize[1], into->data[2],
                                     into->linesize[2], movieWidth, movieHeight});
        }
    }).processorMsPerFrame;
}

// The writer against its encoder alone on the same pictures, in three pairs of runs one after the
// other so that both meet the same load (the medians), and where the rest of its processor time
// goes.
void writerAgainstEncoder(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    const std::string size = std::to_string(movieWidth) + "x" + std::to_string(movieHeight);
    auto frames = convertedPictures(pictures, movieWidth, movieHeight);
    std::vector<Rate> writers, encoders;
    for (int pair = 0; pair < 3; ++pair) {
        writers.push_back(writerRate(pictures, movieWidth, movieHeight));
        encoders.push_back(x265AloneRate(frames, movieWidth, movieHeight));
    }
    std::string conversions;
    double conversion = 0;
    for (const VectorPath path : VectorPathValues::allowedPaths()) {
        const double ms = conversionMs(pictures, frames[0], movieWidth, movieHeight, path);
        if (path == VectorPathValues::chosen()) conversion = ms;
        conversions += (conversions.empty() ? "" : ", ") + VectorPathValues::rawValue(path) + " " + twoDecimals(ms) + " ms";
    }
    for (AVFrame*& frame : frames) av_frame_free(&frame);
    const auto sorted = [](std::vector<Rate> rates, double Rate::*field) {
        std::sort(rates.begin(), rates.end(), [&](const Rate& a, const Rate& b) { return a.*field < b.*field; });
        return rates;
    };
    const auto median = [&](const std::vector<Rate>& rates, double Rate::*field) { return sorted(rates, field)[1].*field; };
    // Half the range of the three runs: what one pair's load alone can move a figure by.
    const auto spread = [&](const std::vector<Rate>& rates, double Rate::*field) {
        const auto in = sorted(rates, field);
        return (in.back().*field - in.front().*field) / 2;
    };
    const double writer = median(writers, &Rate::framesPerSecond);
    const double encoder = median(encoders, &Rate::framesPerSecond);
    const double writerMs = median(writers, &Rate::processorMsPerFrame);
    const double encoderMs = median(encoders, &Rate::processorMsPerFrame);
    const double noise = spread(writers, &Rate::processorMsPerFrame) + spread(encoders, &Rate::processorMsPerFrame);
    say("movie writer at " + size + ": " + number(writer) + " frames/s from BGRA; libx265 alone with its parameters on the "
        "same pictures in 4:2:0 " + number(encoder) + " frames/s (medians of 3 paired runs); ratio " +
        twoDecimals(writer / encoder) + ". Processor time per frame (all threads, medians): writer " + twoDecimals(writerMs) +
        " ms, encoder alone " + twoDecimals(encoderMs) + " ms; of the " + twoDecimals(writerMs - encoderMs) +
        " ms more, the conversion takes " + twoDecimals(conversion) + " ms on the " +
        VectorPathValues::rawValue(VectorPathValues::chosen()) + " path (each path: " + conversions +
        "), the rest (muxing, file writes) " + twoDecimals(writerMs - encoderMs - conversion) + " ms, give or take the runs' spread of " +
        twoDecimals(noise) + " ms");
}

// A recording into a movie of width × height, offered 60 frames a second as the capture delivers
// them; its figures against the writer's own rate at that size. The frames kept.
int recording(const std::vector<PixelBuffer>& pictures, int movieWidth, int movieHeight) {
    const std::string size = std::to_string(movieWidth) + "x" + std::to_string(movieHeight);
    const double alone = writerRate(pictures, movieWidth, movieHeight).framesPerSecond;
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
        std::to_string(offeredFrames) + " frames kept, " + number(100.0 * (offeredFrames - kept) / offeredFrames) +
        "% left out, " + number(sustained) + " frames/s sustained (" + number(sustained / alone) +
        "x the writer alone)");
    return kept;
}

// The budgets of pixels per processor around the one the studio uses, each recorded as above:
// the largest whose recording keeps at least 99 % of the frames offered is what these processors
// sustain under this load.
void budgets(const std::vector<PixelBuffer>& pictures, int cores) {
    std::optional<long> largest;
    for (const long perCore : {HevcMovieWriter::sustainedPixelsPerCore * 2 / 3, HevcMovieWriter::sustainedPixelsPerCore,
                               HevcMovieWriter::sustainedPixelsPerCore * 4 / 3, HevcMovieWriter::sustainedPixelsPerCore * 5 / 3}) {
        const auto [movieWidth, movieHeight] = HevcMovieWriter::sustainableSize(width, height, cores, perCore);
        say("budget " + std::to_string(perCore) + " pixels per processor:");
        if (recording(pictures, movieWidth, movieHeight) * 100 >= offeredFrames * 99) largest = perCore;
    }
    say("the largest budget that kept at least 99 %: " + (largest ? std::to_string(*largest) : std::string("none")) +
        " pixels per processor (the studio's: " + std::to_string(HevcMovieWriter::sustainedPixelsPerCore) + ")");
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
    cpu_set_t cores;
    CPU_ZERO(&cores);
    sched_getaffinity(0, sizeof cores, &cores);
    say("cores to run on: " + std::to_string(CPU_COUNT(&cores)));
    const auto pictures = drawPictures();
    screenshotTime(pictures);

    // The full size, then the size a recording of it is made at on these processors, then the
    // budgets around it, unless only the first two are asked for.
    recording(pictures, width, height);
    const auto [movieWidth, movieHeight] = HevcMovieWriter::sustainableSize(width, height);
    if (movieWidth != width) recording(pictures, movieWidth, movieHeight);
    writerAgainstEncoder(pictures, width, height);
    if (movieWidth != width) writerAgainstEncoder(pictures, movieWidth, movieHeight);
    if (argc < 2 || std::string(argv[1]) != "quick") budgets(pictures, HevcMovieWriter::availableCores());
    return 0;
}
