#pragma once

#include "Platform/Imaging/YuvScaler.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaray {

// YuvScaler's conversion split into bands of rows, each on a thread of its own, while the caller
// does something else (the writer hands the picture before to x265). A loaded machine shares its
// processors among threads, so a frame's conversion on the writer's one thread took several times
// its own time there and held the writer back while x265's threads went on; in bands beside the
// encoder it takes a share per band. The bytes are those of YuvScaler::convert: each band
// converts the source rows its cells read, from whole row pairs. One caller at a time.
class BandedYuvConversion {
public:
    // `threads` bands, at least one, each on a thread of its own.
    explicit BandedYuvConversion(int threads);
    // Stops and joins the helpers.
    ~BandedYuvConversion();
    BandedYuvConversion(const BandedYuvConversion&) = delete;
    BandedYuvConversion& operator=(const BandedYuvConversion&) = delete;

    // Starts YuvScaler::convert's work and returns; `source` and `target` stay as they are until
    // wait(). Throws ImagingError, as convert does, for sizes it refuses (nothing started then).
    void start(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& target);
    // Returns once every band of the conversion started is written; throws its ImagingError.
    // Nothing to wait for returns at once.
    void wait();
    // start() and wait().
    void convert(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& target);

private:
    struct Job {
        ImagePlane source;
        YuvScaler::Range range;
        YuvPlanes target;
        int bandRows;
    };
    void convertBand(int band);
    void help(int band);

    std::vector<std::unique_ptr<YuvScaler>> scalers_;
    std::mutex lock_;
    std::condition_variable started_;
    std::condition_variable finished_;
    Job job_{};
    // Counts the jobs handed out, so that each helper takes each one once.
    std::uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> helpers_;
};

}  // namespace tessaray
