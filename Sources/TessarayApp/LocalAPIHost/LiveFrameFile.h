#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/CaptureStudio/ImageFileWriter.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The frame file that the frame routes name: "tessaray-live-frame.png" or ".jpg", overwritten by
// every call; an application that is not the first on the user's folders puts its instance's
// suffix before the extension ("tessaray-live-frame-2.png"), so that instances never read each
// other's frames. It lives in a folder of the user's own (mode 0700), never at a name that others
// can predict in the shared /tmp, and each write goes to a temporary file renamed into place, so
// a reader sees either the previous frame or the whole new one.
// A requested width as the writer takes it: 0 (no bound) and up, capped at the largest int.
int widthBound(std::int64_t maxWidth);

class LiveFrameFile {
public:
    // The JPEG quality of the file, on libjpeg's scale.
    static constexpr int jpegQuality = 70;

    // "$XDG_RUNTIME_DIR/tessaray", else "tessaray" in the user's cache folder ($XDG_CACHE_HOME,
    // else $HOME/.cache); none when neither is known.
    static std::optional<std::filesystem::path> defaultFolder();
    // PNG for "png" in any letter case, JPEG for every other format.
    static ImageFileWriter::Format format(std::string_view requested);
    static std::string fileName(ImageFileWriter::Format format, std::string_view instanceSuffix = {});

    explicit LiveFrameFile(std::optional<std::filesystem::path> folder = defaultFolder(), std::string instanceSuffix = {});

    // Writes `frame` at most `maxWidth` wide; the file's path, or none when the folder cannot be
    // made private or encoding or writing failed. A PNG that cannot be written is reported on
    // standard error.
    std::optional<std::string> write(const PixelBuffer& frame, std::int64_t maxWidth, std::string_view requested,
                                     ImageFileWriter::Encoder& encoder) const;

private:
    // Makes the folder when it is missing; false unless it is a real folder of this user, mode 0700.
    bool preparedFolder() const;

    std::optional<std::filesystem::path> folder_;
    std::string instanceSuffix_;
};

}  // namespace tessaray
