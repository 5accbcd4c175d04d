/*
 * Answers the frame routes: reads width, format and encoding from the query, has
 * slots.frameProvider supply an image file and describes that file in JSON. The format is checked
 * before the provider is called, so a refused one costs no frame. An unreadable width falls back
 * to 720, while an unknown format is answered with 400.
 */
#include "LocalAPIFrameInfo.h"

#include "LocalAPIBase64.h"
#include "Support/TextTrim.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace tessaray {
namespace {

std::string valueOr(const LocalAPIRequest::Query& query, const char* key, std::string fallback) {
    const auto it = query.find(key);
    return it == query.end() ? std::move(fallback) : it->second;
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

// The match is exact: another letter case or a trailing slash makes it no frame path.
bool LocalAPIFrameInfo::isFramePath(std::string_view path) {
    return path == "/v1/frame" || path == "/frame" || path == "/v1/screenshot" || path == "/v1/vision/frame" ||
           path == "/vision/frame";
}

std::optional<std::int64_t> LocalAPIFrameInfo::decimalInteger(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "720px" parses as 720 but stops at the "p" and gives none.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

LocalAPIReply LocalAPIFrameInfo::handleFrame(const LocalAPIRequest::Query& query, const LocalAPISlots& slots) {
    const auto maxw = query.find("maxw");
    // "maxw" wins whenever it is present, even if it is no integer: maxw=abc with maxwidth=300
    // gives 720.
    const std::string widthText = maxw != query.end() ? maxw->second : valueOr(query, "maxwidth", "720");
    const std::int64_t maxWidth = decimalInteger(widthText).value_or(720);
    const std::string format = valueOr(query, "format", "jpg");
    // The frame file is written only as JPEG or PNG: another name would get one of them unasked.
    const std::string formatName = asciiLowercased(format);
    if (formatName != "jpg" && formatName != "jpeg" && formatName != "png")
        return {400, {{"ok", false}, {"error", "format must be jpg, jpeg or png"}}};
    const std::string encoding = asciiLowercased(valueOr(query, "encoding", "path"));

    std::optional<std::string> path;
    // The provider and the reply get the format as the client spelled it; the lower-cased name
    // serves the check. Without a provider the path stays empty, which gives the same 503 as
    // having no frame.
    if (slots.frameProvider) path = slots.frameProvider(maxWidth, format);
    if (!path) return {503, {{"ok", false}, {"error", "no live frame"}}};

    struct stat info{};
    // A file that cannot be examined is reported with 0 bytes instead of failing the request.
    const std::int64_t bytes = ::stat(path->c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
    // Counted once a path exists, so the first id is "f1" and a 503 uses up none, but a failed
    // base64 read below does.
    ++frameSeq_;
    nlohmann::json object = {
        {"ok", true},         {"frameId", std::string("f").append(std::to_string(frameSeq_))},
        {"path", *path},      {"bytes", bytes},
        {"maxW", maxWidth},   {"format", format},
        {"encoding", encoding},
    };
    if (encoding == "b64" || encoding == "base64") {
        const auto content = readWhole(*path);
        if (!content) return {500, {{"ok", false}, {"error", "frame read failed"}}};
        object["b64"] = base64Encoded(*content);
        // Both spellings are answered as "b64". Another encoding is echoed in lower case, and the
        // reply then carries the path without image data.
        object["encoding"] = "b64";
    }
    return {200, std::move(object)};
}

}  // namespace tessaray
