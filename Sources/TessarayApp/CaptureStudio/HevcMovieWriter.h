#pragma once

#include "Platform/Imaging/YuvScaler.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace tessaray {

// An HEVC QuickTime movie ('hvc1', 4:2:0, BT.601 in limited range) written from BGRA frames
// through libx265 and libavformat. Each picture shows at its capture time less the first picture's, so the movie plays
// at the speed it was captured. The encoder's size is fixed: a frame of another size is scaled into
// it by area averaging, with its aspect kept, on black. One thread at a time.
//
// The movie is fragmented: an empty index first, then a fragment from each key frame (at least
// one a second), each on disk before the next begins. A process that is killed leaves a movie of
// what it had written; a write that fails (a full disk) cuts the file back to its last complete
// fragment, or removes it when there is none, so no unplayable file stays behind.
class HevcMovieWriter {
public:
    // Ticks per second of the movie's clock; 1/60 s is a whole number of them.
    static constexpr int timescale = 90'000;

    // Creates `file` as a movie of width × height (odd sides one pixel short). Throws
    // CaptureStudioError: cannotCreateWriter, cannotAddInput or cannotStart.
    HevcMovieWriter(const std::filesystem::path& file, int width, int height);
    ~HevcMovieWriter();
    HevcMovieWriter(const HevcMovieWriter&) = delete;
    HevcMovieWriter& operator=(const HevcMovieWriter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Encodes `frame` shown at `captureTimeNs` (monotonicNow() nanoseconds). False, and nothing
    // written, when its time does not come after the last picture's on the movie's clock. Throws
    // CaptureStudioError::writeFailed; the movie then ends at its last complete fragment.
    bool append(const PixelBuffer& frame, std::uint64_t captureTimeNs);
    // Writes what the encoder still holds as the last fragment and closes the file. Throws
    // CaptureStudioError::writeFailed, as append() does.
    void finish();

    // Pixels of a picture that one processor encodes 60 times a second with the writer's
    // settings, with room to spare: bench_capture_studio records at budgets around it and names
    // the largest that keeps 99 % of the frames; this one keeps the writer at about 1.7 times the
    // rate on two processors.
    static constexpr long sustainedPixelsPerCore = 400'000;
    // The processors this process may run on.
    static int availableCores();
    // The writer's parameters for libx265 (x265-params), its threads sized by availableCores().
    static std::string x265Parameters();
    // The largest size of width × height's aspect, on even sides, whose pictures `cores`
    // processors encode 60 times a second at `pixelsPerCore` each; width × height itself when it
    // is within that.
    static std::pair<int, int> sustainableSize(int width, int height, int cores = availableCores(),
                                               long pixelsPerCore = sustainedPixelsPerCore);

    // Where a picture of width × height lies in an output of outputWidth × outputHeight: scaled
    // to fit with its aspect kept and centred, on even coordinates and sides.
    struct Placement {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Placement&) const = default;
    };
    static Placement placement(int width, int height, int outputWidth, int outputHeight);

private:
    void convert(const PixelBuffer& frame);
    void send(const AVFrame* picture);
    // Ends the fragment of the packets written since the last one and puts it on disk.
    void writeFragment();
    // Writes the held packet into the current fragment.
    void writeHeld();
    // Runs `work`; when it fails, the movie is closed and cut back before the error goes on.
    void salvagingOnFailure(const std::function<void()>& work);
    void salvage();
    void release();

    const std::filesystem::path file_;
    int width_;
    int height_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    YuvScaler scaler_;
    std::uint64_t firstCaptureNs_ = 0;
    std::int64_t lastPts_ = -1;
    std::int64_t lastKeyPts_ = -1;
    // The file's size with its header, and with its last complete fragment.
    std::int64_t headerBytes_ = 0;
    std::int64_t committedBytes_ = 0;
    // Packets written since the last fragment ended.
    int pendingPackets_ = 0;
    // The newest packet, written once the next one gives its duration.
    AVPacket* held_ = nullptr;
    std::int64_t lastWrittenPts_ = -1;
    bool finished_ = false;
};

}  // namespace tessaray
