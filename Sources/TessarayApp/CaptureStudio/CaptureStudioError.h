#pragma once

#include <stdexcept>
#include <string>

namespace tessaray {

// Why a screen recording could not start, or could not be written.
class CaptureStudioError : public std::runtime_error {
public:
    enum class Kind {
        // The movie's file could not be made; the payload says why.
        cannotCreateWriter,
        // The studio's folder takes no new file: gone, read-only, not ours or full.
        folderRefused,
        // No HEVC encoder could be set up for the movie's size.
        cannotAddInput,
        // The movie's header could not be written.
        cannotStart,
        // A picture or the end of the movie could not be written; the payload says why.
        writeFailed,
    };

    static CaptureStudioError cannotCreateWriter(std::string reason);
    static CaptureStudioError folderRefused();
    static CaptureStudioError cannotAddInput();
    static CaptureStudioError cannotStart();
    static CaptureStudioError writeFailed(std::string reason);

    Kind kind() const { return kind_; }
    // The text the user sees: the case name for the studio's own cases, else the reason.
    const std::string& description() const { return description_; }

private:
    CaptureStudioError(Kind kind, std::string description);

    Kind kind_;
    std::string description_;
};

// FFmpeg's text for one of its error codes.
std::string avErrorText(int code);

}  // namespace tessaray
