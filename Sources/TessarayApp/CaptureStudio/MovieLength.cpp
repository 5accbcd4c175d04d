/*
 * Measures a movie by demuxing it to its end without decoding the pictures for their times, so the
 * cost grows with the file's length.
 */
#include "TessarayApp/CaptureStudio/MovieLength.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>

namespace tessaray {

std::optional<double> movieSeconds(const std::filesystem::path& file) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::optional<double> seconds;
    // A fragmented movie's index is empty: its length is in its fragments, so every packet is
    // read back for its time.
    const int index = avformat_find_stream_info(format, nullptr) < 0
                          ? -1
                          : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        std::int64_t first = AV_NOPTS_VALUE;
        std::int64_t end = AV_NOPTS_VALUE;
        AVPacket* packet = av_packet_alloc();
        while (packet && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
                // Packets come in decoding order, in which presentation times may step back, so
                // the earliest start and latest end are tracked separately.
                first = first == AV_NOPTS_VALUE ? packet->pts : std::min(first, packet->pts);
                const std::int64_t ends = packet->pts + std::max<std::int64_t>(packet->duration, 0);
                end = end == AV_NOPTS_VALUE ? ends : std::max(end, ends);
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        // With a time base of 1/90000, packets at 0 and 1500 that last 1500 ticks each give an end
        // of 3000, so 3000 / 90000 = 0.033 s.
        if (first != AV_NOPTS_VALUE)
            seconds = static_cast<double>(end - first) * av_q2d(format->streams[index]->time_base);
    }
    avformat_close_input(&format);
    return seconds;
}

}  // namespace tessaray
