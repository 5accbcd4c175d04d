// Figures of the local API's live streams.
//
// MJPEG: one 900-pixel-wide JPEG of a phone screen pushed 240 times a second for the run to 1, 4
// and 16 clients that read as fast as they can; frames per second each client received, and the
// rate of a bare loopback TCP send of the same frame to one reader (the reference).
//
// H.264: frames per second of the stream encoder from BGRA frames at 900 pixels wide and at full
// size (1179 × 2556), against libx264 with the same settings on the same frames already in its
// 4:2:0 format, alone through libavcodec (in paired runs) and through the ffmpeg command line (its
// encode calls' own time, with the stream's forced IDR key frames): the faster is the reference
// (goal at least 0.9 of it); on the processors the run was given and then on 2 of them.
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
#include "Platform/Media/H264Compressor.h"
#include "Platform/Media/H264Picture.h"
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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

H264Compressor::Settings settingsFor(const PixelBuffer& frame) {
    // As the stream encoder opens its sessions.
    return {.width = frame.width(), .height = frame.height(), .frameRate = static_cast<int>(H264KeyframeSchedule::interval)};
}

// x264 alone: frames per second of the compressor on pictures already in its 4:2:0 format, cycled
// for the run, with the stream's key frames.
double x264AloneFps(const std::vector<std::unique_ptr<H264Picture>>& pictures, const PixelBuffer& first, double runSeconds) {
    auto opened = H264Compressor::open(settingsFor(first));
    if (!opened.compressor) {
        say("H.264: the compressor does not open: " + std::to_string(opened.status));
        std::exit(1);
    }
    const auto start = monotonicNow();
    std::int64_t count = 0;
    while (seconds(monotonicNow() - start) < runSeconds) {
        opened.compressor->compress(*pictures[static_cast<std::size_t>(count) % pictures.size()], count, count % 120 == 0);
        ++count;
    }
    return static_cast<double>(count) / seconds(monotonicNow() - start);
}

// The stream: packets per second that reach a subscriber of the fan-out while the encoder is
// offered the BGRA frames faster than it can take them (every 2 ms), as the capture hands them on.
double streamFps(const std::vector<PixelBuffer>& frames, double runSeconds) {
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
    const auto start = monotonicNow();
    for (std::size_t i = 1; seconds(monotonicNow() - start) < runSeconds; ++i) {
        encoder.encode(frames[i % frames.size()]);
        std::this_thread::sleep_for(2ms);
    }
    const double elapsed = seconds(monotonicNow() - start);
    stop = true;
    reader.join();
    return static_cast<double>(packets) / elapsed;
}

// The ffmpeg command line's libx264 with the stream's settings (its forced IDR key frames every
// 120 frames among them) on the same 4:2:0 pictures as x264 alone, read in turn from a file:
// frames per second of the encoder's own time, the sum of its encode calls as -benchmark_all
// gives them, so that the reading of the file, the start-up and the rest of ffmpeg drop out.
double ffmpegFps(const std::vector<PixelBuffer>& frames, int width, int height, int frameCount) {
    testing::TempDir folder;
    const std::string raw = folder.file("frames.yuv");
    {
        // As H264Picture converts them: libyuv's I420 of the top-left even-sided pixels.
        std::vector<std::uint8_t> planes(static_cast<std::size_t>(width) * height * 3 / 2);
        std::uint8_t* y = planes.data();
        std::uint8_t* u = y + static_cast<std::size_t>(width) * height;
        std::uint8_t* v = u + static_cast<std::size_t>(width / 2) * (height / 2);
        std::ofstream file(raw, std::ios::binary);
        for (const auto& frame : frames) {
            libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<int>(frame.bytesPerRow()), y,
                               width, u, width / 2, v, width / 2, width, height);
            file.write(reinterpret_cast<const char*>(planes.data()), static_cast<std::streamsize>(planes.size()));
        }
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto run = testing::runProgram(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-nostats", "-nostdin", "-benchmark_all", "-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt",
         "yuv420p", "-s", size, "-r", std::to_string(H264KeyframeSchedule::interval), "-i", raw, "-frames:v",
         std::to_string(frameCount), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
         "baseline", "-b:v", "8M", "-g", "60", "-bf", "0", "-forced-idr", "1", "-force_key_frames",
         "expr:eq(mod(n," + std::to_string(H264KeyframeSchedule::interval) + "),0)", "-f", "null", "-"},
        std::chrono::seconds(600));
    if (run.status != 0) {
        say("ffmpeg failed: " + run.output);
        return 0;
    }
    // "bench: <user> user <sys> sys <real> real encode_video ...", microseconds.
    std::uint64_t encodeMicroseconds = 0;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("bench:");
        if (at == std::string::npos || line.find("real encode_video") == std::string::npos) continue;
        std::istringstream fields(line.substr(at + 6));
        std::uint64_t user = 0, system = 0, real = 0;
        std::string word;
        if (fields >> user >> word >> system >> word >> real) encodeMicroseconds += real;
    }
    return encodeMicroseconds == 0 ? 0 : static_cast<double>(frameCount) / (static_cast<double>(encodeMicroseconds) / 1e6);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The stream against its references on the same 4:2:0 pictures: x264 alone through libavcodec
// with the stream's settings, in pairs of runs one after the other so that both meet the same
// load, and the ffmpeg command line's libx264 with the same settings. The faster of the two is
// the reference (goal: the stream at least 0.9 of it).
void h264Encoding(int secondsPerRun, const char* where) {
    struct Size {
        const char* name;
        int width;
        int height;
    };
    constexpr int pairs = 9;
    for (const Size size : {Size{"900 px wide", 900, 1948}, Size{"full size", 1179, 2556}}) {
        std::vector<PixelBuffer> frames;
        std::vector<std::unique_ptr<H264Picture>> pictures;
        for (int i = 0; i < 8; ++i) {
            frames.push_back(testing::movingFrame(size.width, size.height, i * 3));
            pictures.push_back(std::make_unique<H264Picture>(size.width, size.height));
            pictures.back()->convert(frames.back());
        }
        const double runSeconds = std::max(1.0, secondsPerRun / 2.0);
        std::vector<double> alone, stream;
        for (int pair = 0; pair < pairs; ++pair) {
            alone.push_back(x264AloneFps(pictures, frames[0], runSeconds));
            stream.push_back(streamFps(frames, runSeconds));
        }
        const double ours = median(stream);
        const double library = median(alone);
        const double commandLine = ffmpegFps(frames, pictures[0]->width(), pictures[0]->height(),
                                             static_cast<int>(library * secondsPerRun) + 60);
        const double reference = std::max(library, commandLine);
        say("H.264 " + std::string(size.name) + " " + where + ": the stream from BGRA " + number(ours) +
            " fps (median of " + std::to_string(pairs) + " runs); on the same 4:2:0 pictures x264 alone through libavcodec " +
            number(library) + " fps (median of the paired runs), the ffmpeg command line's libx264 " + number(commandLine) +
            " fps (its encode calls' own time); ratio to the faster " + twoDecimals(ours / reference) + " (goal at least 0.90: " +
            (ours >= 0.9 * reference ? "met" : "not met") + "), to x264 alone " + twoDecimals(ours / library) +
            ", to the command line " + twoDecimals(ours / commandLine));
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
