/*
 * Moves frames through a two-stage pipeline whose hand-over points, slot_, converted_ and
 * freePictures_, are guarded by lock_ and announced through changed_. encode() fills the slot, the
 * converter thread pairs that frame with a free picture, and the compressor thread encodes the
 * result, pushes the packet to the fan-out and gives the picture back. Conversion and compression
 * run outside the lock, so encode() does not wait for either.
 */
#include "H264StreamEncoder.h"

#include "H264StreamPacket.h"
#include "H264StreamTiming.h"
#include "LocalAPIFrameFanout.h"
#include "Platform/Media/H264Compressor.h"
#include "Platform/Media/H264Picture.h"
#include "Support/StderrLine.h"

#include <pthread.h>

#include <new>
#include <string>

namespace tessaray {

H264StreamEncoder::H264StreamEncoder(LocalAPIFrameFanout& fanout) : H264StreamEncoder(fanout, Options{}) {}

namespace {

// One picture being compressed while the next is converted.
constexpr std::size_t pictureCount = 2;

}  // namespace

H264StreamEncoder::H264StreamEncoder(LocalAPIFrameFanout& fanout, Options options)
    : fanout_(fanout),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      writeLine_(options.writeLine ? std::move(options.writeLine) : [](std::string_view line) { writeStderrLine(line); }),
      freePictures_(pictureCount),
      statistics_(clock_) {
    // The threads start in the constructor's body, when the members they use have been built.
    converter_ = std::thread([this] {
        // Linux allows a thread name 15 characters, and this one uses them all.
        pthread_setname_np(pthread_self(), "tessaray.h264in");
        convertFrames();
    });
    compressor_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tessaray.h264");
        encodeFrames();
    });
}

H264StreamEncoder::~H264StreamEncoder() {
    {
        // Set under the lock, so that a thread which has just found nothing to do cannot miss the
        // wake-up between its check and its sleep.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    converter_.join();
    compressor_.join();
}

void H264StreamEncoder::encode(const PixelBuffer& frame) {
    if (!frame) return;
    {
        std::lock_guard lock(lock_);
        slot_ = frame;
    }
    // Both threads wait on changed_ for different conditions; waking just one could pick the one
    // that has nothing to do.
    changed_.notify_all();
}

void H264StreamEncoder::convertFrames() {
    for (;;) {
        PixelBuffer frame;
        std::unique_ptr<H264Picture> picture;
        {
            std::unique_lock lock(lock_);
            // The frame is taken only once a picture is free for it, so it is the newest there is.
            changed_.wait(lock, [this] { return stopping_ || (slot_ && !freePictures_.empty()); });
            if (stopping_) return;
            frame = std::move(*slot_);
            // Moving the value out leaves the optional engaged, so without the reset the next wait
            // would pass on a moved-from frame.
            slot_.reset();
            picture = std::move(freePictures_.back());
            freePictures_.pop_back();
        }
        // The size travels on even without a picture, because encodeOne() compares it with the
        // session's before it looks for one.
        Converted converted{frame.width(), frame.height(), nullptr};
        // Clearing the lowest bit rounds down to even: 1919 becomes 1918, while 1 becomes 0 and
        // gets no picture.
        if ((frame.width() & ~1) >= 2 && (frame.height() & ~1) >= 2) {
            try {
                if (!picture || picture->width() != (frame.width() & ~1) || picture->height() != (frame.height() & ~1))
                    picture = std::make_unique<H264Picture>(frame.width(), frame.height());
                if (picture->convert(frame)) converted.picture = std::move(picture);
            } catch (const std::bad_alloc&) {
                // Without memory for the picture the frame is dropped, as one the encoder refuses.
            }
        }
        {
            std::lock_guard lock(lock_);
            // A picture not converted goes back (as an empty place when none was made), and so
            // does the picture of an older frame the compressor has not yet taken: the newest wins.
            if (!converted.picture) freePictures_.push_back(std::move(picture));
            if (converted_) freePictures_.push_back(std::move(converted_->picture));
            converted_ = std::move(converted);
        }
        changed_.notify_all();
    }
}

void H264StreamEncoder::encodeFrames() {
    for (;;) {
        Converted converted;
        {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [this] { return stopping_ || converted_; });
            if (stopping_) return;
            converted = std::move(*converted_);
            converted_.reset();
        }
        encodeOne(converted);
        if (converted.picture) {
            {
                std::lock_guard lock(lock_);
                freePictures_.push_back(std::move(converted.picture));
            }
            // The converter may be holding back a waiting frame until a picture is free.
            changed_.notify_all();
        }
    }
}

// Runs on the compressor thread alone, which is why the session, schedule and statistics need no
// lock.
void H264StreamEncoder::encodeOne(Converted& converted) {
    if (!session_ || converted.width != lastWidth_ || converted.height != lastHeight_) {
        // The old session goes; a failed one is tried again with the next frame.
        session_.reset();
        lastWidth_ = converted.width;
        lastHeight_ = converted.height;
        schedule_.restart();
        H264Compressor::Settings settings;
        settings.width = lastWidth_;
        settings.height = lastHeight_;
        // The key-frame interval doubles as the nominal frame rate, so scheduled key frames lie
        // one second of presentation time apart.
        settings.frameRate = static_cast<int>(H264KeyframeSchedule::interval);
        auto opened = H264Compressor::open(settings);
        if (!opened.compressor) {
            writeLine_("H264StreamEncoder: session create failed " + std::to_string(opened.status));
            return;
        }
        session_ = std::move(opened.compressor);
        writeLine_("H264StreamEncoder: session " + std::to_string(session_->width()) + "x" +
                   std::to_string(session_->height()) + " ready (x264 Baseline 8Mbps 120fps)");
    }
    if (!converted.picture) return;
    // Asked only once there is a session and a picture, so a frame dropped above does not use up a
    // request.
    if (fanout_.takeKeyframeRequest()) schedule_.request();
    const auto planned = schedule_.next();
    auto sample = session_->compress(*converted.picture, planned.number, planned.keyFrame);
    if (!sample) return;
    // Units other than a sequence parameter set, and those that cannot be parsed, yield nothing
    // and stay as they were.
    for (auto& set : sample->parameterSets)
        if (auto untimed = H264StreamTiming::withoutTimingInfo(set)) set = std::move(*untimed);
    auto packet = H264StreamPacket::make(*sample);
    if (!packet) return;
    // Counted before the push, which moves the packet away.
    if (auto line = statistics_.count(packet->size())) writeLine_(*line);
    fanout_.pushH264Frame(std::move(*packet));
}

}  // namespace tessaray
