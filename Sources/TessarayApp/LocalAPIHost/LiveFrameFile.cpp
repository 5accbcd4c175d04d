/*
 * Writes a frame to a fixed file name in a folder private to the user and returns the path. The
 * folder is chosen from the environment by default, and write() checks it again on every call
 * before it builds the path. The requested format settles both extension and encoding.
 */
#include "TessarayApp/LocalAPIHost/LiveFrameFile.h"

#include "Support/Environment.h"
#include "Support/TextTrim.h"

#include <algorithm>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const auto value = Environment::get(name);
    // An unset, empty or relative value counts as absent, so defaultFolder() goes on to its next
    // choice.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

int widthBound(std::int64_t maxWidth) {
    // Clamped before the cast, which could otherwise wrap: -5 becomes 0, and 5000000000 becomes
    // 2147483647.
    return static_cast<int>(std::clamp<std::int64_t>(maxWidth, 0, std::numeric_limits<int>::max()));
}

std::optional<std::filesystem::path> LiveFrameFile::defaultFolder() {
    if (const auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) return *runtime / "tessaray";
    if (const auto cache = absoluteVariable("XDG_CACHE_HOME")) return *cache / "tessaray";
    if (const auto home = absoluteVariable("HOME")) return *home / ".cache" / "tessaray";
    return std::nullopt;
}

ImageFileWriter::Format LiveFrameFile::format(std::string_view requested) {
    return asciiLowercased(requested) == "png" ? ImageFileWriter::Format::png : ImageFileWriter::Format::jpeg;
}

std::string LiveFrameFile::fileName(ImageFileWriter::Format format, std::string_view instanceSuffix) {
    return "tessaray-live-frame" + std::string(instanceSuffix) + (format == ImageFileWriter::Format::png ? ".png" : ".jpg");
}

LiveFrameFile::LiveFrameFile(std::optional<std::filesystem::path> folder, std::string instanceSuffix)
    : folder_(std::move(folder)), instanceSuffix_(std::move(instanceSuffix)) {}

bool LiveFrameFile::preparedFolder() const {
    if (!folder_) return false;
    // The parent (the runtime or cache folder) may be missing too; it is made with the user's umask.
    std::error_code ignored;
    // The error is dropped because the lstat below judges the outcome: if the parent could not be
    // made, there is no folder to find.
    std::filesystem::create_directories(folder_->parent_path(), ignored);
    ::mkdir(folder_->c_str(), 0700);
    struct stat info{};
    // lstat: a symbolic link planted at the name is not followed and not trusted.
    if (::lstat(folder_->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    // A folder that already existed keeps its old mode through mkdir, and the umask can take bits
    // from a new one, so the mode is set here when it differs.
    return (info.st_mode & 0777) == 0700 || ::chmod(folder_->c_str(), 0700) == 0;
}

std::optional<std::string> LiveFrameFile::write(const PixelBuffer& frame, std::int64_t maxWidth,
                                                std::string_view requested, ImageFileWriter::Encoder& encoder) const {
    if (!frame || !preparedFolder()) return std::nullopt;
    // Resolved once and used for both the name and the writer, so the extension agrees with the
    // content.
    const auto kind = format(requested);
    const std::filesystem::path path = *folder_ / fileName(kind, instanceSuffix_);
    if (!ImageFileWriter::writeFrame(encoder, frame, path, widthBound(maxWidth), kind, jpegQuality)) return std::nullopt;
    return path.string();
}

}  // namespace tessaray
