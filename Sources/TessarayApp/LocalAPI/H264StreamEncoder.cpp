#include "H264StreamEncoder.h"

#include "H264StreamPacket.h"
#include "LocalAPIFrameFanout.h"
#include "Platform/Media/H264Compressor.h"
#include "Support/StderrLine.h"

#include <pthread.h>

#include <string>

namespace tessaray {

H264StreamEncoder::H264StreamEncoder(LocalAPIFrameFanout& fanout) : H264StreamEncoder(fanout, Options{}) {}

H264StreamEncoder::H264StreamEncoder(LocalAPIFrameFanout& fanout, Options options)
    : fanout_(fanout),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      writeLine_(options.writeLine ? std::move(options.writeLine) : [](std::string_view line) { writeStderrLine(line); }),
      statistics_(clock_) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tessaray.h264");
        run();
    });
}

H264StreamEncoder::~H264StreamEncoder() {
    {
        std::lock_guard lock(slotLock_);
        stopping_ = true;
    }
    slotReady_.notify_one();
    thread_.join();
}

void H264StreamEncoder::encode(const PixelBuffer& frame) {
    if (!frame) return;
    {
        std::lock_guard lock(slotLock_);
        slot_ = frame;
    }
    slotReady_.notify_one();
}

void H264StreamEncoder::run() {
    for (;;) {
        PixelBuffer frame;
        {
            std::unique_lock lock(slotLock_);
            slotReady_.wait(lock, [this] { return stopping_ || slot_; });
            if (stopping_) return;
            frame = std::move(*slot_);
            slot_.reset();
        }
        encodeOne(frame);
    }
}

void H264StreamEncoder::encodeOne(const PixelBuffer& frame) {
    if (!session_ || frame.width() != lastWidth_ || frame.height() != lastHeight_) {
        // The old session goes; a failed one is tried again with the next frame.
        session_.reset();
        lastWidth_ = frame.width();
        lastHeight_ = frame.height();
        schedule_.restart();
        H264Compressor::Settings settings;
        settings.width = lastWidth_;
        settings.height = lastHeight_;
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
    if (fanout_.takeKeyframeRequest()) schedule_.request();
    const auto planned = schedule_.next();
    const auto sample = session_->compress(frame, planned.number, planned.keyFrame);
    if (!sample) return;
    auto packet = H264StreamPacket::make(*sample);
    if (!packet) return;
    if (auto line = statistics_.count(packet->size())) writeLine_(*line);
    fanout_.pushH264Frame(std::move(*packet));
}

}  // namespace tessaray
