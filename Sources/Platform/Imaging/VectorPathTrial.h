#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Imaging/VectorPath.h"

namespace tessaray {

// Which vector path is fastest on this processor, found by timing: the flags alone pick AVX-512
// where its 512-bit multiplies lower the core's clock, which slows the passes and the encoder
// after them. On a thread of its own and at a low priority, the trial takes a phone-sized
// picture to a 900 px JPEG on every allowed path in turn (the processor time of that thread, so
// that other work on the cores counts little), then settles the program's path
// (VectorPathValues::settle) and writes one line: "Imaging: vector path avx2, measured plain
// 14.21 ms, avx2 9.03 ms". The passes take the provisional path until then; with one path
// allowed there is nothing to time and the line comes at once ("Imaging: vector path plain").
//
// TESSARAY_VECTOR_PATH_TRIAL, for tests only, gives some paths' times instead of measuring them
// ("avx2=30,plain=2", milliseconds), so that a test can make a path the slower one.
class VectorPathTrial {
public:
    struct Time {
        VectorPath path;
        double milliseconds;
    };
    // One run's milliseconds on a path.
    using Measure = std::function<double(VectorPath)>;

    // Starts the trial over `paths`; `measure` empty times the encode (with the environment's
    // given times). `report` takes the line.
    explicit VectorPathTrial(std::vector<VectorPath> paths = VectorPathValues::allowedPaths(), Measure measure = {},
                             std::function<void(std::string_view)> report = {});
    // Stops the trial at its next run and waits for it; nothing is settled then.
    ~VectorPathTrial();
    VectorPathTrial(const VectorPathTrial&) = delete;
    VectorPathTrial& operator=(const VectorPathTrial&) = delete;

    // Waits for the end: each path's median time, in the order given (empty with one path).
    std::vector<Time> times();

    // The path to keep: the least time, or a narrower one within 2 % of it (it slows nothing
    // else). `times` is not empty.
    static VectorPath fastest(const std::vector<Time>& times);
    // The times TESSARAY_VECTOR_PATH_TRIAL's form gives: "path=milliseconds" entries joined by
    // commas; an entry of another form is left out.
    static std::vector<Time> givenTimes(std::string_view setting);
    // The report line for `path` and the times measured.
    static std::string reportLine(VectorPath path, const std::vector<Time>& times);

private:
    void run(std::stop_token stop, std::vector<VectorPath> paths, Measure measure,
             std::function<void(std::string_view)> report);

    std::mutex lock_;
    std::condition_variable ended_;
    std::optional<std::vector<Time>> times_;
    std::jthread thread_;
};

}  // namespace tessaray
