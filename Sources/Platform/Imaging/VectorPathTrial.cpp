/*
 * Times a scale and JPEG encode on each vector path in a background thread and settles on the
 * fastest, or on a narrower one nearly as quick. With fewer than two paths the constructor
 * finishes at once and starts no thread. Otherwise run() collects the rounds, takes medians,
 * settles and reports the path, and last publishes the times under the lock, where times() waits
 * for them. A caller's function or the environment can supply times instead of the encoder.
 */
#include "Platform/Imaging/VectorPathTrial.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"

namespace tessaray {
namespace {

// Runs per path after a first one that warms the memory: the median of these is its time.
constexpr int rounds = 5;
// A narrower path wins within 2% of the least time: against 10.00 ms, 10.15 ms still counts.
constexpr double narrowerWithin = 1.02;

// A phone's full frame taken to the width the streams and screenshots mostly ask for.
constexpr int pictureWidth = 1170;
constexpr int pictureHeight = 2532;
// Both sides are even, so JpegEncoder scales and compresses in bands of 16 rows. The height keeps
// the picture's shape: 2532 × 900 / 1170 is 1947.7, rounded up.
constexpr int targetWidth = 900;
constexpr int targetHeight = 1948;
constexpr int quality = 88;

// Counts only the time this thread spends running, so waiting for a core does not distort a
// measurement.
double threadMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Bands of colour under fine noise, as a screen of text and pictures gives the encoder work; the
// same bytes every run.
std::vector<std::uint8_t> trialPicture() {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(pictureWidth) * pictureHeight * 4);
    std::uint32_t state = 0x9E3779B9u;
    for (int y = 0; y < pictureHeight; ++y) {
        for (int x = 0; x < pictureWidth; ++x) {
            // The generator relies on unsigned wrap-around. Its top four bits give noise of 0 to
            // 15, since the low bits of such a generator repeat soon.
            state = state * 1664525u + 1013904223u;
            const auto noise = static_cast<int>(state >> 28);
            std::uint8_t* pixel = pixels.data() + (static_cast<std::size_t>(y) * pictureWidth + x) * 4;
            // Sums wrap at 256: row 300 gives 7 × 37 = 259, and with noise 5 the 264 becomes 8.
            pixel[0] = static_cast<std::uint8_t>((y / 40 * 37 + noise) & 0xFF);
            pixel[1] = static_cast<std::uint8_t>((x / 30 * 23 + y / 7 + noise) & 0xFF);
            pixel[2] = static_cast<std::uint8_t>(((x ^ y) / 16 * 11 + noise) & 0xFF);
            pixel[3] = 255;
        }
    }
    return pixels;
}

// The processor time of one scale and encode on a path, or the time the environment gives it.
class EncodeTime {
public:
    explicit EncodeTime(const std::vector<VectorPath>& paths) {
        // When a path is given twice, the later time replaces the earlier.
        for (const auto& given : VectorPathTrial::givenTimes(Environment::get("TESSARAY_VECTOR_PATH_TRIAL").value_or("")))
            given_[given.path] = given.milliseconds;
        for (const VectorPath path : paths)
            if (!given_.contains(path)) encoders_[path] = std::make_unique<JpegEncoder>(path);
        // The picture is built only if some path has to be measured.
        if (!encoders_.empty()) picture_ = trialPicture();
    }
    double operator()(VectorPath path) {
        if (const auto given = given_.find(path); given != given_.end()) return given->second;
        const ImagePlane plane{picture_.data(), pictureWidth, pictureHeight, static_cast<std::size_t>(pictureWidth) * 4,
                               ImagePlane::Layout::bgrx};
        const double before = threadMilliseconds();
        encoders_.at(path)->encode(plane, targetWidth, targetHeight, quality);
        return threadMilliseconds() - before;
    }

private:
    std::map<VectorPath, double> given_;
    std::map<VectorPath, std::unique_ptr<JpegEncoder>> encoders_;
    std::vector<std::uint8_t> picture_;
};

std::string milliseconds(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    return std::string(text, end) + " ms";
}

}  // namespace

VectorPathTrial::VectorPathTrial(std::vector<VectorPath> paths, Measure measure,
                                 std::function<void(std::string_view)> report) {
    if (!report) report = [](std::string_view line) { writeStderrLine(line); };
    if (paths.size() < 2) {
        if (!paths.empty()) VectorPathValues::settle(paths.front());
        // An empty list, unlike no list, lets times() return at once.
        times_.emplace();
        report(reportLine(paths.empty() ? VectorPath::plain : paths.front(), {}));
        return;
    }
    thread_ = std::jthread([this, paths = std::move(paths), measure = std::move(measure), report = std::move(report)](
                               std::stop_token stop) mutable { run(stop, std::move(paths), std::move(measure), std::move(report)); });
}

// The jthread's destructor requests a stop and joins, so destruction waits for a measurement under
// way.
VectorPathTrial::~VectorPathTrial() = default;

void VectorPathTrial::run(std::stop_token stop, std::vector<VectorPath> paths, Measure measure,
                          std::function<void(std::string_view)> report) {
    // Behind the work the program has to do: the passes take the provisional path meanwhile.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    if (!measure) {
        // Built here, so the constructor's caller does not wait for the picture and encoders. The
        // shared pointer keeps the lambda copyable, which EncodeTime with its unique_ptr encoders
        // is not.
        auto encodeTime = std::make_shared<EncodeTime>(paths);
        measure = [encodeTime](VectorPath path) { return (*encodeTime)(path); };
    }
    std::vector<std::vector<double>> runs(paths.size());
    for (int round = 0; round <= rounds; ++round) {
        // Each round starts from another path, so that none always follows the widest, whose
        // slower clock outlasts its own run.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // A stop leaves before anything is settled, so the provisional path stays in use.
            if (stop.stop_requested()) return;
            // With three paths, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
            const std::size_t at = (i + static_cast<std::size_t>(round)) % paths.size();
            const double time = measure(paths[at]);
            if (round > 0) runs[at].push_back(time);
        }
    }
    std::vector<Time> times;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::sort(runs[i].begin(), runs[i].end());
        // Five sorted runs put the median at index 2, so one disturbed run cannot decide the
        // result.
        times.push_back({paths[i], runs[i][runs[i].size() / 2]});
    }
    const VectorPath path = fastest(times);
    VectorPathValues::settle(path);
    // chosen() is reported rather than the local path, because settle() may have held that to the
    // cap.
    report(reportLine(VectorPathValues::chosen(), times));
    {
        std::lock_guard guard(lock_);
        times_ = std::move(times);
    }
    ended_.notify_all();
}

std::vector<VectorPathTrial::Time> VectorPathTrial::times() {
    std::unique_lock guard(lock_);
    // The predicate is tested under the lock, so times published before the wait are not missed.
    ended_.wait(guard, [&] { return times_.has_value(); });
    return *times_;
}

// Needs at least one time. With plain 30, avx2 10.1 and avx512 10, the limit is 10.2 and avx2 is
// taken.
VectorPath VectorPathTrial::fastest(const std::vector<Time>& times) {
    const auto least = std::min_element(times.begin(), times.end(),
                                        [](const Time& a, const Time& b) { return a.milliseconds < b.milliseconds; });
    VectorPath path = least->path;
    // Each time is compared with the least one, not with the current choice, so the allowance
    // cannot add up from path to path.
    for (const Time& time : times)
        if (time.path < path && time.milliseconds <= least->milliseconds * narrowerWithin) path = time.path;
    return path;
}

// Reads entries such as "avx2=9.5,plain=30" and skips malformed ones without a message.
std::vector<VectorPathTrial::Time> VectorPathTrial::givenTimes(std::string_view setting) {
    std::vector<Time> times;
    while (!setting.empty()) {
        const std::size_t comma = std::min(setting.find(','), setting.size());
        const std::string_view entry = setting.substr(0, comma);
        // Without a further comma the minimum keeps the removal inside the text and ends the loop.
        setting.remove_prefix(std::min(setting.size(), comma + 1));
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        const auto path = VectorPathValues::fromRaw(entry.substr(0, equals));
        const std::string_view digits = entry.substr(equals + 1);
        double value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The number must fill the rest of the entry, so "9.5ms" is dropped; the comparison with 0
        // also rejects NaN.
        if (path && error == std::errc() && end == digits.data() + digits.size() && value >= 0) times.push_back({*path, value});
    }
    return times;
}

// Gives, for example, "Imaging: vector path avx2, measured plain 30.00 ms, avx2 10.10 ms"; without
// times the line ends after the path.
std::string VectorPathTrial::reportLine(VectorPath path, const std::vector<Time>& times) {
    std::string line = "Imaging: vector path " + VectorPathValues::rawValue(path);
    for (std::size_t i = 0; i < times.size(); ++i)
        line += (i == 0 ? ", measured " : ", ") + VectorPathValues::rawValue(times[i].path) + " " +
                milliseconds(times[i].milliseconds);
    return line;
}

}  // namespace tessaray
