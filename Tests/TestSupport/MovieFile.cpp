/*
 * Examines movie files in two independent ways. The ffmpeg and ffprobe programs, run through the
 * shell, decode a file as a player would and report pictures, counts and errors; libavformat,
 * called in-process, reads the container's facts and packet times without decoding. Failures come
 * back as statuses, empty strings or an empty optional.
 */
#include "TestSupport/MovieFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace tessaray::testing {

namespace {

// A status of -1 means the shell could not be started or did not exit normally.
struct Run {
    int status = -1;
    std::string output;
};

// `command` through the shell: its exit status and standard output.
Run runShell(const std::string& command) {
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads to the end before pclose, so a command with much output never blocks on a full pipe.
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, read);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Inside single quotes the shell leaves everything alone but the quote itself, which must close,
// be escaped and reopen: it's becomes 'it'\''s'.
std::string shellQuoted(const std::filesystem::path& file) {
    std::string result = "'";
    for (const char c : file.string()) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

}  // namespace

// Three bytes a pixel, rows without padding: a 64 by 48 picture gives 9216 bytes. Empty when
// ffmpeg fails.
std::string firstPictureRGB(const std::filesystem::path& file) {
    const Run decode = runShell("/usr/bin/ffmpeg -v error -nostdin -i " + shellQuoted(file) +
                                " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    return decode.status == 0 ? decode.output : std::string();
}

PlayedMovie playMovie(const std::filesystem::path& file) {
    PlayedMovie played;
    // Messages go to a file beside the movie, so they cannot mix with the key=value lines on
    // standard output. The movie's directory must therefore be writable.
    const std::string errors = file.string() + ".errors";
    const Run probe = runShell("/usr/bin/ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                               "stream=codec_tag_string,nb_read_frames:format=duration -of default=noprint_wrappers=1 " +
                               shellQuoted(file) + " 2>" + shellQuoted(errors));
    played.probeStatus = probe.status;
    {
        std::ifstream said(errors, std::ios::binary);
        played.probeErrors.assign(std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>());
    }
    std::size_t start = 0;
    while (start < probe.output.size()) {
        std::size_t end = probe.output.find('\n', start);
        // A last line without a newline is still read; start then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = probe.output.size();
        const std::string line = probe.output.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        try {
            if (key == "codec_tag_string") played.codecTag = value;
            if (key == "nb_read_frames") played.decodedFrames = std::stoll(value);
            if (key == "duration") played.durationSeconds = std::stod(value);
        } catch (const std::exception&) {
            // "N/A": left at zero.
        }
    }
    // Here messages may share the pipe, as the null output writes nothing to it. -xerror makes a
    // decoding error fail the run, and passthrough keeps frames from being duplicated or dropped
    // to even out the rate.
    const Run decode = runShell("/usr/bin/ffmpeg -nostdin -v error -xerror -i " + shellQuoted(file) +
                                " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
    played.decodeStatus = decode.status;
    played.decodeErrors = decode.output;
    std::error_code ignored;
    std::filesystem::remove(errors, ignored);
    return played;
}

std::optional<MovieFacts> readMovie(const std::filesystem::path& file) {
    AVFormatContext* format = nullptr;
    // On failure libavformat has already freed the context, so there is nothing to close.
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::optional<MovieFacts> facts;
    const int index = avformat_find_stream_info(format, nullptr) < 0
                          ? -1
                          : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // Without a usable video stream facts stays empty, yet the file is still closed below.
    if (index >= 0) {
        const AVStream* stream = format->streams[index];
        facts.emplace();
        facts->codec = avcodec_get_name(stream->codecpar->codec_id);
        facts->codecTag = stream->codecpar->codec_tag;
        facts->width = stream->codecpar->width;
        facts->height = stream->codecpar->height;
        // Durations count time base units: 180000 at 1/90000 is 2 seconds.
        if (stream->duration != AV_NOPTS_VALUE) facts->durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) {
                ++facts->frames;
                // Times are in the file's packet order, which is decoding order; with B-frames
                // they can go back, as in 0, 3, 1, 2.
                facts->presentationTimes.push_back(static_cast<double>(packet->pts) * av_q2d(stream->time_base));
            }
            // Packets of other streams hold data too, so this is outside the condition.
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    return facts;
}

}  // namespace tessaray::testing
