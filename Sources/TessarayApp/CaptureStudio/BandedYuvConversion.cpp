/*
 * Splits one picture's conversion into horizontal bands, each run by a standing helper thread that
 * has a scaler of its own. start() publishes a job under the lock and raises the generation, which
 * wakes the helpers; each converts its band, and the last to finish wakes wait(). The job is read
 * without the lock, which holds because start() waits for the running count to reach zero before
 * replacing it. The first failure among the bands is kept and rethrown by wait().
 */
#include "TessarayApp/CaptureStudio/BandedYuvConversion.h"

#include "Platform/Imaging/ImageScaler.h"

#include <algorithm>
#include <utility>
#include <pthread.h>

namespace tessaray {

namespace {

// Bands start on whole groups of this many rows: even, as 4:2:0's chroma rows go in pairs, and the
// steps YuvScaler::convert itself takes, so that its rows stay in the cache between their
// conversion and scale.
constexpr int rowStep = 16;

// `row` must be even, since a chroma row covers two luma rows: row 16 moves luma by 16 strides and
// chroma by 8. The height stays the whole picture's, so a caller that needs the band's sets it.
YuvPlanes fromRow(const YuvPlanes& target, int row) {
    YuvPlanes part = target;
    part.y += static_cast<std::size_t>(row) * static_cast<std::size_t>(target.yStride);
    part.cb += static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(target.cbStride);
    part.cr += static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(target.crStride);
    return part;
}

}  // namespace

BandedYuvConversion::BandedYuvConversion(int threads) {
    const int bands = std::max(1, threads);
    for (int band = 0; band < bands; ++band) scalers_.push_back(std::make_unique<YuvScaler>());
    // The scalers all exist before the first helper starts, so no helper sees the vector grow.
    for (int band = 0; band < bands; ++band) helpers_.emplace_back([this, band] { help(band); });
}

BandedYuvConversion::~BandedYuvConversion() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    started_.notify_all();
    for (auto& helper : helpers_) helper.join();
}

void BandedYuvConversion::start(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& target) {
    ImageScaler::check(source, target.width, target.height);
    // A failure nobody collected from the job before is thrown here, and the new job is then not
    // started.
    wait();
    const int bands = static_cast<int>(scalers_.size());
    const int bandRows = (target.height + bands - 1) / bands;
    {
        std::lock_guard guard(lock_);
        // Rounded up twice: 1080 rows in 4 bands give 270, then 272, so the last band takes 264.
        // With 20 rows the bands are 16 rows high, and the third and fourth find nothing to do.
        job_ = Job{source, range, target, (bandRows + rowStep - 1) / rowStep * rowStep};
        failure_ = nullptr;
        running_ = bands;
        ++generation_;
    }
    started_.notify_all();
}

void BandedYuvConversion::wait() {
    std::unique_lock guard(lock_);
    finished_.wait(guard, [this] { return running_ == 0; });
    if (const auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
}

void BandedYuvConversion::convert(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& target) {
    start(source, range, target);
    wait();
}

void BandedYuvConversion::convertBand(int band) {
    const Job& job = job_;
    const int first = band * job.bandRows;
    const int end = std::min(job.target.height, first + job.bandRows);
    if (first >= end) return;
    YuvScaler& scaler = *scalers_[static_cast<std::size_t>(band)];
    if (job.source.width == job.target.width && job.source.height == job.target.height) {
        // The same size: the band's rows straight into the planes.
        ImagePlane rows = job.source;
        rows.data += static_cast<std::size_t>(first) * job.source.bytesPerRow;
        rows.height = end - first;
        YuvPlanes part = fromRow(job.target, first);
        part.height = end - first;
        scaler.convert(rows, job.range, part);
        return;
    }
    scaler.setSource(job.source, job.range);
    for (int row = first; row < end; row += rowStep) scaler.scaleRows(fromRow(job.target, row), row, std::min(end, row + rowStep));
}

void BandedYuvConversion::help(int band) {
    pthread_setname_np(pthread_self(), "tessaray.bands");
    std::uint64_t done = 0;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            started_.wait(guard, [&] { return stopping_ || generation_ != done; });
            if (stopping_) return;
            done = generation_;
        }
        // The job stays as it is until every band has finished with it.
        std::exception_ptr failure;
        // An exception leaving a thread's function would end the process, so it is carried to
        // wait() instead.
        try {
            convertBand(band);
        } catch (...) {
            failure = std::current_exception();
        }
        bool last = false;
        {
            std::lock_guard guard(lock_);
            if (failure && !failure_) failure_ = failure;
            last = --running_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

}  // namespace tessaray
