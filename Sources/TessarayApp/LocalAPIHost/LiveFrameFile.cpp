#include "TessarayApp/LocalAPIHost/LiveFrameFile.h"

#include "Support/AtomicFile.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"
#include "Support/TextTrim.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const auto value = Environment::get(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> LiveFrameFile::defaultFolder() {
    if (const auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) return *runtime / "tessaray";
    if (const auto cache = absoluteVariable("XDG_CACHE_HOME")) return *cache / "tessaray";
    if (const auto home = absoluteVariable("HOME")) return *home / ".cache" / "tessaray";
    return std::nullopt;
}

LiveFrameEncoder::Format LiveFrameFile::format(std::string_view requested) {
    return asciiLowercased(requested) == "png" ? LiveFrameEncoder::Format::png : LiveFrameEncoder::Format::jpeg;
}

std::string LiveFrameFile::fileName(LiveFrameEncoder::Format format) {
    return format == LiveFrameEncoder::Format::png ? "tessaray-live-frame.png" : "tessaray-live-frame.jpg";
}

LiveFrameFile::LiveFrameFile(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

bool LiveFrameFile::preparedFolder() const {
    if (!folder_) return false;
    // The parent (the runtime or cache folder) may be missing too; it is made with the user's umask.
    std::error_code ignored;
    std::filesystem::create_directories(folder_->parent_path(), ignored);
    ::mkdir(folder_->c_str(), 0700);
    struct stat info{};
    // lstat: a symbolic link planted at the name is not followed and not trusted.
    if (::lstat(folder_->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    return (info.st_mode & 0777) == 0700 || ::chmod(folder_->c_str(), 0700) == 0;
}

std::optional<std::string> LiveFrameFile::write(const PixelBuffer& frame, std::int64_t maxWidth,
                                                std::string_view requested, LiveFrameEncoder& encoder) const {
    if (!frame || !preparedFolder()) return std::nullopt;
    const auto kind = format(requested);
    const auto bytes = encoder.encode(frame, maxWidth, kind, jpegQuality);
    if (!bytes) return std::nullopt;
    const std::filesystem::path path = *folder_ / fileName(kind);
    try {
        writeFileAtomically(path, *bytes);
    } catch (const std::filesystem::filesystem_error& error) {
        if (kind == LiveFrameEncoder::Format::png) writeStderrLine(std::string("CaptureStudio writeFrame failed: ") + error.what());
        return std::nullopt;
    }
    return path.string();
}

}  // namespace tessaray
