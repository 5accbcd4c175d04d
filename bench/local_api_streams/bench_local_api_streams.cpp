// Figures of the local API's live streams.
//
// MJPEG: one 900-pixel-wide JPEG of a phone screen pushed 240 times a second for the run to 1, 4
// and 16 clients that read as fast as they can; frames per second each client received, and the
// rate of a bare loopback TCP send of the same frame to one reader (the reference).
//
// H.264: frames per second of the stream encoder from BGRA frames at 900 pixels wide and at full
// size (1179 × 2556), against libx264 alone, called directly with the same settings on the same
// frames already in its 4:2:0 format, in paired runs (the reference: goal at least 0.9 of it), and
// the ffmpeg command line's encoder time on them as a check; on the processors the run was given
// and then on 2 of them.
//
// JPEG: one full-size frame scaled to 900 px wide and encoded, against the encode alone of a
// frame already 900 px wide (the reference), the two in turn (goal at most 1.5 of it), on every
// vector path the program may take, each path's absolute times beside its ratio, and the
// program's own path against the fastest (goal at most 1.05 of it); and against the encode alone
// measured apart, in a run of its own (goal at most 1.3 of it).
//
// Backlog: a WebSocket viewer that reads nothing while the encoder's worth of packets is pushed
// for the run: bytes pushed against the growth of this process's resident memory.
//
//   bench_local_api_streams [seconds per run, default 3] [jpeg: the JPEG figures only]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Platform/Imaging/VectorPath.h"
#include "StreamTestSupport.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/LocalAPI/H264KeyframeSchedule.h"
#include "TessarayApp/LocalAPI/H264StreamEncoder.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"
#include "TessarayApp/LocalAPI/LocalAPIStreams.h"
#include "TestSupport/TempDir.h"

#include <libyuv/convert_from_argb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// After <cstdint>, which it needs and does not include.
#include <x264.h>

using namespace tessaray;
using namespace std::chrono_literals;
using bench::number;
using bench::say;
using bench::twoDecimals;

namespace {

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        say("cannot connect");
        std::exit(1);
    }
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads an MJPEG stream until `stop`, counting the parts whose bytes have all arrived.
std::uint64_t countParts(int fd, std::size_t headerSize, std::size_t partSize, const std::atomic<bool>& stop) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    timeval limit{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (!stop) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) break;
        if (n > 0) total += static_cast<std::uint64_t>(n);
    }
    return total < headerSize ? 0 : (total - headerSize) / partSize;
}

std::string phoneJPEG(int width, int height) {
    const auto frame = testing::movingFrame(width, height, 7);
    const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), width, height, frame.bytesPerRow(),
                           ImagePlane::Layout::bgrx};
    JpegEncoder encoder;
    const auto bytes = encoder.encode(plane, 88);
    return std::string(bytes.begin(), bytes.end());
}

// Frames per second a loopback reader takes of back-to-back sends of `frame`.
double loopbackReference(const std::string& frame, int secondsPerRun) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        while (!stop) sendAll(fd, frame);
        ::close(fd);
    });
    const int reader = connectTo(ntohs(address.sin_port));
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(secondsPerRun));
        stop = true;
    });
    const auto start = monotonicNow();
    const std::uint64_t frames = countParts(reader, 0, frame.size(), stop);
    const double elapsed = seconds(monotonicNow() - start);
    timer.join();
    ::close(reader);
    sender.join();
    ::close(listener);
    return static_cast<double>(frames) / elapsed;
}

// A server of its own, listening on a port the kernel picks.
std::unique_ptr<LocalAPIServer> listeningServer(Executor& main) {
    LocalAPIServer::Options options;
    options.mainExecutor = &main;
    options.docsCandidates = std::vector<std::filesystem::path>{};
    options.accessToken = [] { return std::string(64, 'b'); };
    auto server = std::make_unique<LocalAPIServer>(std::move(options));
    server->start(0);
    return server;
}

void mjpegFanOut(int secondsPerRun) {
    const std::string jpeg = phoneJPEG(900, 1948);
    const double reference = loopbackReference(jpeg, secondsPerRun);
    say("MJPEG: frame " + std::to_string(jpeg.size() / 1024) + " KiB at 900 px wide; a bare loopback send of it reaches " +
        number(reference) + " fps");
    SerialQueue main("bench.main");
    auto serverOwner = listeningServer(main);
    LocalAPIServer& server = *serverOwner;
    const std::size_t header = LocalAPIStreams::mjpegHeader().size();
    const std::size_t part = LocalAPIStreams::mjpegPartHead(jpeg.size()).size() + jpeg.size() + 2;
    for (const int clients : {1, 4, 16}) {
        std::vector<int> fds;
        for (int i = 0; i < clients; ++i) {
            fds.push_back(connectTo(server.boundPort()));
            sendAll(fds.back(), "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        while (server.frames().subscriberCount(LocalAPIFrameFanout::Kind::jpeg) < static_cast<std::size_t>(clients))
            std::this_thread::sleep_for(1ms);
        std::atomic<bool> stop{false};
        std::vector<std::uint64_t> received(static_cast<std::size_t>(clients));
        std::vector<std::thread> readers;
        for (int i = 0; i < clients; ++i)
            readers.emplace_back([&, i] { received[static_cast<std::size_t>(i)] = countParts(fds[i], header, part, stop); });
        const auto start = monotonicNow();
        std::uint64_t pushed = 0;
        while (monotonicNow() - start < static_cast<std::uint64_t>(secondsPerRun) * 1'000'000'000) {
            server.frames().pushFrame(jpeg);
            ++pushed;
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + 4166us);
        }
        const double elapsed = seconds(monotonicNow() - start);
        stop = true;
        for (auto& reader : readers) reader.join();
        for (const int fd : fds) ::close(fd);
        double least = 1e9;
        double sum = 0;
        for (const auto count : received) {
            const double fps = static_cast<double>(count) / elapsed;
            least = std::min(least, fps);
            sum += fps;
        }
        const double pushRate = static_cast<double>(pushed) / elapsed;
        say("MJPEG to " + std::to_string(clients) + " clients: pushed " + number(pushRate) + " fps, each received at least " +
            number(least) + " fps (mean " + number(sum / clients) + "), " + number(100.0 * least / pushRate) +
            "% of the frames");
        while (server.frames().hasFrameSubscribers()) std::this_thread::sleep_for(1ms);
    }
}

// Processor seconds this process has used so far, every thread's.
double processSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

// One timed run: frames per second, and processor milliseconds per frame (what the rate falls to
// once the cores have nothing else to give).
struct EncodingRun {
    double fps = 0;
    double processorMs = 0;
};

// A picture in x264's 4:2:0 planar format, as H264Picture converts the frame: libyuv's I420 of
// the top-left even-sided pixels, planes packed one after the other.
struct PlanarPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;

    PlanarPicture(const PixelBuffer& frame)
        : width(frame.width() & ~1), height(frame.height() & ~1), bytes(static_cast<std::size_t>(width) * height * 3 / 2) {
        libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<int>(frame.bytesPerRow()), y(),
                           width, u(), width / 2, v(), width / 2, width, height);
    }
    std::uint8_t* y() { return bytes.data(); }
    std::uint8_t* u() { return y() + static_cast<std::size_t>(width) * height; }
    std::uint8_t* v() { return u() + static_cast<std::size_t>(width / 2) * (height / 2); }
};

// libx264 alone, called directly: frames per second on pictures already in its 4:2:0 format,
// cycled for the run, with the settings H264Compressor gives it through libavcodec (ultrafast,
// zerolatency, Baseline, 8 Mbps average, key frames at most 60 apart, 120 fps, the BT.601 tags,
// threads as x264 chooses for the processors given) and the stream's forced IDR every 120 frames.
EncodingRun x264Alone(std::vector<PlanarPicture>& pictures, double runSeconds) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_log_level = X264_LOG_ERROR;
    param.i_width = pictures[0].width;
    param.i_height = pictures[0].height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<std::uint32_t>(H264KeyframeSchedule::interval);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = param.i_fps_num;
    param.i_keyint_max = 60;
    param.i_bframe = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 8000;
    param.vui.b_fullrange = 0;
    param.vui.i_colorprim = 6;
    param.vui.i_transfer = 6;
    param.vui.i_colmatrix = 6;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    if (x264_param_apply_profile(&param, "baseline") < 0) {
        say("H.264: libx264 refuses the Baseline profile");
        std::exit(1);
    }
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) {
        say("H.264: libx264 does not open");
        std::exit(1);
    }
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    const double processorBefore = processSeconds();
    const auto start = monotonicNow();
    std::int64_t count = 0;
    while (seconds(monotonicNow() - start) < runSeconds) {
        PlanarPicture& picture = pictures[static_cast<std::size_t>(count) % pictures.size()];
        in.img.plane[0] = picture.y();
        in.img.plane[1] = picture.u();
        in.img.plane[2] = picture.v();
        in.img.i_stride[0] = picture.width;
        in.img.i_stride[1] = in.img.i_stride[2] = picture.width / 2;
        in.i_pts = count;
        in.i_type = count % H264KeyframeSchedule::interval == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        if (x264_encoder_encode(encoder, &nals, &nalCount, &in, &out) < 0) {
            say("H.264: libx264 fails to encode");
            std::exit(1);
        }
        ++count;
    }
    const EncodingRun run{static_cast<double>(count) / seconds(monotonicNow() - start),
                          (processSeconds() - processorBefore) * 1e3 / static_cast<double>(count)};
    x264_encoder_close(encoder);
    return run;
}

// The stream: packets per second that reach a subscriber of the fan-out while the encoder is
// offered the BGRA frames faster than it can take them (every 2 ms), as the capture hands them on.
EncodingRun stream(const std::vector<PixelBuffer>& frames, double runSeconds) {
    LocalAPIFrameFanout fanout;
    const auto subscription = fanout.subscribe(LocalAPIFrameFanout::Kind::h264);
    H264StreamEncoder encoder(fanout, {.clock = nullptr, .writeLine = [](std::string_view) {}});
    // The first packet (the session's start) comes before the clock runs.
    encoder.encode(frames[0]);
    if (!testing::nextItem(*subscription->channel())) {
        say("H.264: the stream encoder gave no packet");
        std::exit(1);
    }
    std::atomic<bool> stop{false};
    std::uint64_t packets = 0;
    std::thread reader([&] {
        while (!stop)
            if (testing::nextItem(*subscription->channel(), 200ms)) ++packets;
    });
    const double processorBefore = processSeconds();
    const auto start = monotonicNow();
    for (std::size_t i = 1; seconds(monotonicNow() - start) < runSeconds; ++i) {
        encoder.encode(frames[i % frames.size()]);
        std::this_thread::sleep_for(2ms);
    }
    const double elapsed = seconds(monotonicNow() - start);
    const double processor = processSeconds() - processorBefore;
    stop = true;
    reader.join();
    return {static_cast<double>(packets) / elapsed, processor * 1e3 / static_cast<double>(std::max<std::uint64_t>(1, packets))};
}

// The ffmpeg command line's libx264 with the encoder's settings on the same 4:2:0 pictures, read
// from a file in turn: frames per second over the encoder's own time (the "encode_video" spans of
// -benchmark_all, the file's reading and ffmpeg's start-up left out); the median of 3 runs.
double ffmpegFps(std::vector<PlanarPicture>& pictures, int frameCount) {
    testing::TempDir folder;
    const std::string raw = folder.file("frames.yuv");
    {
        std::ofstream file(raw, std::ios::binary);
        for (const auto& picture : pictures)
            file.write(reinterpret_cast<const char*>(picture.bytes.data()), static_cast<std::streamsize>(picture.bytes.size()));
    }
    const std::string size = std::to_string(pictures[0].width) + "x" + std::to_string(pictures[0].height);
    std::vector<double> rates;
    for (int run = 0; run < 3; ++run) {
        const auto ran = testing::runProgram(
            "/usr/bin/ffmpeg",
            {"-v", "info", "-nostats", "-nostdin", "-benchmark_all", "-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt",
             "yuv420p", "-s", size, "-r", "120", "-i", raw, "-frames:v", std::to_string(frameCount), "-c:v", "libx264",
             "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline", "-forced-idr", "1", "-b:v", "8M",
             "-g", "60", "-bf", "0", "-force_key_frames",
             "expr:eq(mod(n," + std::to_string(H264KeyframeSchedule::interval) + "),0)", "-f", "null", "-"},
            std::chrono::seconds(600));
        if (ran.status != 0) {
            say("ffmpeg failed: " + ran.output);
            return 0;
        }
        // "bench: <user> user <sys> sys <real> real encode_video ...", in microseconds.
        double encoding = 0;
        for (std::size_t at = ran.output.find(" real encode_video"); at != std::string::npos;
             at = ran.output.find(" real encode_video", at + 1)) {
            const std::size_t begin = ran.output.find_last_of(' ', at - 1) + 1;
            encoding += std::strtod(ran.output.c_str() + begin, nullptr);
        }
        if (encoding > 0) rates.push_back(frameCount / (encoding / 1e6));
    }
    if (rates.empty()) {
        say("ffmpeg gave no encoder times");
        return 0;
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The stream from BGRA against libx264 alone on the same frames already in 4:2:0 (the reference:
// goal the stream at least 0.9 of it), in pairs of runs one after the other so that both meet the
// same load: the median of the pairs' ratios, and their spread. Processor time per frame shows
// the conversion's cost where the cores are full; the ffmpeg command line's encoder time is a
// check on the reference.
void h264Encoding(int secondsPerRun, const char* where) {
    struct Size {
        const char* name;
        int width;
        int height;
    };
    constexpr int pairs = 9;
    for (const Size size : {Size{"900 px wide", 900, 1948}, Size{"full size", 1179, 2556}}) {
        std::vector<PixelBuffer> frames;
        std::vector<PlanarPicture> pictures;
        for (int i = 0; i < 8; ++i) {
            frames.push_back(testing::movingFrame(size.width, size.height, i * 3));
            pictures.emplace_back(frames.back());
        }
        const double runSeconds = std::max(1.0, secondsPerRun / 2.0);
        std::vector<double> aloneFps, streamFps, aloneMs, streamMs, ratios;
        for (int pair = 0; pair < pairs; ++pair) {
            const EncodingRun alone = x264Alone(pictures, runSeconds);
            const EncodingRun ours = stream(frames, runSeconds);
            aloneFps.push_back(alone.fps);
            streamFps.push_back(ours.fps);
            aloneMs.push_back(alone.processorMs);
            streamMs.push_back(ours.processorMs);
            ratios.push_back(ours.fps / alone.fps);
        }
        const double ratio = median(ratios);
        const double reference = median(aloneFps);
        const double commandLine = ffmpegFps(pictures, static_cast<int>(reference * secondsPerRun) + 60);
        say("H.264 " + std::string(size.name) + " " + where + ": the stream from BGRA " + number(median(streamFps)) +
            " fps, libx264 alone on the same frames in 4:2:0 " + number(reference) + " fps (medians of " +
            std::to_string(pairs) + " paired runs); ratio " + twoDecimals(ratio) + " (median of the pairs', " +
            twoDecimals(*std::min_element(ratios.begin(), ratios.end())) + "–" +
            twoDecimals(*std::max_element(ratios.begin(), ratios.end())) + "; goal at least 0.90: " +
            (ratio >= 0.9 ? "met" : "not met") + "); processor time per frame " + twoDecimals(median(streamMs)) +
            " ms against " + twoDecimals(median(aloneMs)) + " ms; the ffmpeg command line's libx264 " + number(commandLine) +
            " fps of its encoder's time (median of 3)");
    }
}

ImagePlane planeOf(const PixelBuffer& frame) {
    return ImagePlane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                      frame.bytesPerRow(), ImagePlane::Layout::bgrx};
}

// The processor time of this thread, in ms.
double threadMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The two calls in turn, so that both meet the same load on a busy machine, on every vector path
// the program may take, one after another in each round: the medians of each. The reference is
// libjpeg's own encode, which a path that slows the core slows too, so each path's absolute
// times come beside its ratio, and libjpeg's encode is measured apart as well, first and on its
// own (a run of nothing else), where the scaled road cannot slow it. Times are this thread's
// processor time, which other work on the cores barely moves.
void jpegScaling(int secondsPerRun) {
    const PixelBuffer full = testing::movingFrame(1170, 2532, 7);
    ImageScaler scaler;
    const ScaledImage small = scaler.scale(planeOf(full), 900, 1948);
    struct Path {
        VectorPath path;
        std::unique_ptr<JpegEncoder> encoder;
        std::vector<double> alone, scaled;
    };
    std::vector<Path> paths;
    for (const VectorPath path : VectorPathValues::allowedPaths()) paths.push_back({path, std::make_unique<JpegEncoder>(path), {}, {}});
    const auto timed = [](auto work) {
        const double before = threadMs();
        work();
        return threadMs() - before;
    };
    const auto median = [](std::vector<double> times) {
        std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
        return times[times.size() / 2];
    };
    JpegEncoder apartEncoder;
    std::vector<double> apartTimes;
    apartEncoder.encode(small.plane(), 88);
    for (auto start = monotonicNow(); monotonicNow() - start < static_cast<std::uint64_t>(secondsPerRun) * 1'000'000'000;)
        apartTimes.push_back(timed([&] { apartEncoder.encode(small.plane(), 88); }));
    const double apart = median(apartTimes);
    say("JPEG at 900 px: libjpeg's encode alone of a 900 x 1948 frame measured apart " + twoDecimals(apart) +
        " ms of processor time (median of " + std::to_string(apartTimes.size()) + ")");
    const auto start = monotonicNow();
    while (monotonicNow() - start < 2 * static_cast<std::uint64_t>(secondsPerRun) * 1'000'000'000) {
        for (auto& path : paths) {
            path.alone.push_back(timed([&] { path.encoder->encode(small.plane(), 88); }));
            path.scaled.push_back(timed([&] { path.encoder->encode(planeOf(full), 900, 1948, 88); }));
        }
    }
    double fastest = 1e300;
    for (const auto& path : paths) fastest = std::min(fastest, median(path.scaled));
    const VectorPath kept = VectorPathValues::chosen();
    for (const auto& path : paths) {
        const double scaled = median(path.scaled);
        const double alone = median(path.alone);
        say("JPEG at 900 px on the " + VectorPathValues::rawValue(path.path) + " path" +
            (path.path == kept ? " (the program's)" : "") + ": scale of a 1170 x 2532 frame + encode " + twoDecimals(scaled) +
            " ms; libjpeg's encode alone in turn with it " + twoDecimals(alone) + " ms; ratio " + twoDecimals(scaled / alone) +
            " (goal at most 1.5), to the encode measured apart " + twoDecimals(scaled / apart) + " (goal at most 1.3); " +
            twoDecimals(scaled / fastest) + " of the fastest path's scale + encode" +
            (path.path == kept ? " (goal at most 1.05)" : "") + " (medians of " + std::to_string(path.scaled.size()) +
            " of each, the paths taken in turn)");
    }
}

std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void pausedViewer(int secondsPerRun) {
    SerialQueue main("bench.main");
    auto serverOwner = listeningServer(main);
    LocalAPIServer& server = *serverOwner;
    const int fd = connectTo(server.boundPort());
    sendAll(fd, "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (!server.frames().hasH264Subscribers()) std::this_thread::sleep_for(1ms);
    // A full-size stream's packets: a key frame of 200 KiB every 60, 30 KiB between.
    const std::string key = "\x01" + std::string(200 * 1024, 'k');
    const std::string delta = std::string(1, '\0') + std::string(30 * 1024, 'd');
    const std::uint64_t before = residentBytes();
    std::uint64_t pushedBytes = 0;
    std::uint64_t peak = before;
    const auto start = monotonicNow();
    for (int i = 0; monotonicNow() - start < static_cast<std::uint64_t>(secondsPerRun) * 1'000'000'000; ++i) {
        const std::string& packet = i % 60 == 0 ? key : delta;
        server.frames().pushH264Frame(packet);
        pushedBytes += packet.size();
        server.frames().takeKeyframeRequest();
        if (i % 16 == 0) {
            peak = std::max(peak, residentBytes());
            std::this_thread::sleep_for(1ms);
        }
    }
    say("Paused H.264 viewer: " + number(static_cast<double>(pushedBytes) / 1048576.0) + " MiB pushed in " +
        std::to_string(secondsPerRun) + " s; resident memory grew by at most " +
        number(static_cast<double>(peak - std::min(peak, before)) / 1048576.0) + " MiB (send queue bound " +
        number(static_cast<double>(LocalAPIStreams::maxQueuedH264Bytes) / 1048576.0) + " MiB)");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    int secondsPerRun = 3;
    if (argc > 1) std::from_chars(argv[1], argv[1] + std::char_traits<char>::length(argv[1]), secondsPerRun);
    jpegScaling(secondsPerRun);
    if (argc > 2 && std::string_view(argv[2]) == "jpeg") return 0;
    mjpegFanOut(secondsPerRun);
    pausedViewer(secondsPerRun);
    cpu_set_t given;
    CPU_ZERO(&given);
    if (sched_getaffinity(0, sizeof given, &given) != 0) {
        say("cannot read the processors this run may use");
        return 1;
    }
    const int processors = CPU_COUNT(&given);
    h264Encoding(secondsPerRun, ("on the " + std::to_string(processors) + " processors given").c_str());
    if (processors <= 2) return 0;
    // The first two of the processors given, not cores 0 and 1: a caller that pinned the run
    // elsewhere keeps it there. Threads made from here on (the encoder's, ffmpeg's) inherit it.
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &given)) continue;
        CPU_SET(cpu, &two);
        ++taken;
    }
    if (sched_setaffinity(0, sizeof two, &two) == 0) h264Encoding(secondsPerRun, "pinned to 2 of them");
    return 0;
}
