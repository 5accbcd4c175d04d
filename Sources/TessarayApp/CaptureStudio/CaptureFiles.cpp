/*
 * Picks the folder for captures, builds a name from the local time and claims that name on disk.
 * reserve() leaves an empty file behind, which the caller fills or removes.
 */
#include "TessarayApp/CaptureStudio/CaptureFiles.h"

#include "Support/UniqueFd.h"

#include <QStandardPaths>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <system_error>

namespace tessaray::CaptureFiles {

namespace {

// Names tried before giving up on a folder that is full of them.
constexpr int maxSuffix = 10'000;

}  // namespace

std::filesystem::path defaultFolder() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    std::error_code error;
    // The error_code overload makes an unreadable desktop count as missing instead of throwing.
    if (!desktop.isEmpty() && std::filesystem::is_directory(desktop.toStdString(), error)) return desktop.toStdString();
    return std::filesystem::temp_directory_path(error);
}

std::string stem(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Only digits: the locale changes nothing here.
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return "Tessaray-" + std::string(text, length);
}

std::filesystem::path reserve(const std::filesystem::path& folder, const std::string& stem, std::string_view extension) {
    for (int suffix = 1; suffix <= maxSuffix; ++suffix) {
        const std::string name = stem + (suffix == 1 ? "" : "-" + std::to_string(suffix)) + std::string(extension);
        const std::filesystem::path path = folder / name;
        // O_EXCL makes the test and the creation one step, so two captures in the same second
        // cannot get the same name: the second meets EEXIST and tries "-2". Mode 0600 keeps the
        // file to its owner.
        const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file) return path;
        // Only a taken name is worth another try; a missing or read-only folder would refuse the
        // next suffix too.
        if (errno != EEXIST) {
            throw std::filesystem::filesystem_error("cannot create the file", path, std::error_code(errno, std::generic_category()));
        }
    }
    throw std::filesystem::filesystem_error("every name is taken", folder / (stem + std::string(extension)),
                                            std::make_error_code(std::errc::file_exists));
}

}  // namespace tessaray::CaptureFiles
