#include "TestSupport/MovieFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tessaray::testing {

std::optional<MovieFacts> readMovie(const std::filesystem::path& file) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::optional<MovieFacts> facts;
    const int index = avformat_find_stream_info(format, nullptr) < 0
                          ? -1
                          : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        const AVStream* stream = format->streams[index];
        facts.emplace();
        facts->codec = avcodec_get_name(stream->codecpar->codec_id);
        facts->codecTag = stream->codecpar->codec_tag;
        facts->width = stream->codecpar->width;
        facts->height = stream->codecpar->height;
        if (stream->duration != AV_NOPTS_VALUE) facts->durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) {
                ++facts->frames;
                facts->presentationTimes.push_back(static_cast<double>(packet->pts) * av_q2d(stream->time_base));
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    return facts;
}

}  // namespace tessaray::testing
