#pragma once

#include "TessarayApp/CaptureStudio/BandedYuvConversion.h"
#include "Platform/Media/PixelBuffer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
// it by area averaging, with its aspect kept, on black. One thread at a time; each picture is
// converted on threads of the writer's own while x265 takes the one before.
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

    // Encodes `frame` shown at `captureTimeNs` (monotonicNow() nanoseconds): converts it while
    // the picture before goes to x265, and keeps it for the next call, or finish(). False, and
    // nothing written, when its time does not come after the last picture's on the movie's clock. Throws
    // CaptureStudioError::writeFailed; the movie then ends at its last complete fragment.
    bool append(const PixelBuffer& frame, std::uint64_t captureTimeNs);
    // Writes what the encoder still holds as the last fragment and closes the file. Throws
    // CaptureStudioError::writeFailed, as append() does.
    void finish();

    // How much faster than 60 pictures a second the writer must encode a size for a recording to
    // be made at it: the queue of a few frames takes the swings of a loaded machine, not a writer
    // that falls behind on average (bench_capture_studio records around it and names the largest
    // that keeps 99 % of the frames).
    static constexpr double headroom = 1.25;
    // The processors this process may run on.
    static int availableCores();
    // The writer's parameters for libx265 (x265-params), its threads sized by availableCores().
    static std::string x265Parameters();
    // Sets a libx265 context (not yet open) to the writer's settings for width × height pictures
    // in 4:2:0, on the movie's clock, with the writer's colour tags. Its key frames are asked for
    // a picture at a time, at least one a second on the movie's clock.
    static void setEncoderOptions(AVCodecContext* encoder, int width, int height);
    // What a picture costs the writer here (WriterRate measures it): a part that every picture
    // takes whatever the movie's size (the capture's conversion at its own size, x265's own
    // work), and a part for each pixel of the movie.
    struct Speed {
        double secondsPerPicture = 0;
        double secondsPerPixel = 0;
        bool operator==(const Speed&) const = default;
    };
    // The largest size of width × height's aspect, on even sides, that a writer of `speed`
    // encodes 60 times a second with the headroom; width × height itself when it is within
    // that. When not even the smallest would be, a quarter of each side: below that the size no
    // longer saves much.
    static std::pair<int, int> sustainableSize(int width, int height, const Speed& speed);

    // Time this writer's thread spent in each stage of append() and finish(), for a bench to say
    // where it goes: they add up to the time in those calls.
    struct Stages {
        // BGRA into the encoder's 4:2:0 picture: starting it, and waiting for what of it the
        // handing of the picture before to x265 did not cover.
        std::chrono::nanoseconds converting{};
        // In libx265: the picture handed over, and the packets taken back.
        std::chrono::nanoseconds encoding{};
        // The packets into the file, fragments put on disk.
        std::chrono::nanoseconds writing{};
    };
    const Stages& stages() const { return stages_; }

    // Where a picture of width × height lies in an output of outputWidth × outputHeight: scaled
    // to fit with its aspect kept and centred, on even coordinates and sides.
    struct Placement {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Placement&) const = default;
    };
    static Placement placement(int width, int height, int outputWidth, int outputHeight);

private:
    // Starts converting `frame` into `picture`, letterboxed when its size is not the movie's.
    void startConversion(const PixelBuffer& frame, AVFrame* picture);
    void waitForConversion();
    // Hands the converted picture that waits, if any, to x265.
    void sendWaiting();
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
    // Two pictures: one is converted while x265 takes the other.
    AVFrame* pictures_[2] = {nullptr, nullptr};
    // The picture converted and not yet handed to x265: it goes with the next append, or finish.
    struct Waiting {
        int index;
        std::int64_t pts;
        bool key;
    };
    std::optional<Waiting> waiting_;
    AVPacket* packet_ = nullptr;
    // Two bands a processor, at most 8: on a loaded machine each band is a share of its time.
    BandedYuvConversion conversion_;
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
    Stages stages_;
};

}  // namespace tessaray
