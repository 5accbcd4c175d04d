/*
 * Builds the recording errors through one named function per kind, so each kind comes with its
 * text: a fixed name, or the reason the caller gives.
 */
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"

extern "C" {
#include <libavutil/error.h>
}

#include <utility>

namespace tessaray {

// The base class is initialised first and copies the text, so moving it into the member afterwards
// is sound.
CaptureStudioError::CaptureStudioError(Kind kind, std::string description)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

CaptureStudioError CaptureStudioError::cannotCreateWriter(std::string reason) {
    return CaptureStudioError(Kind::cannotCreateWriter, std::move(reason));
}

CaptureStudioError CaptureStudioError::folderRefused() { return CaptureStudioError(Kind::folderRefused, "folderRefused"); }

CaptureStudioError CaptureStudioError::cannotAddInput() { return CaptureStudioError(Kind::cannotAddInput, "cannotAddInput"); }

CaptureStudioError CaptureStudioError::cannotStart() { return CaptureStudioError(Kind::cannotStart, "cannotStart"); }

CaptureStudioError CaptureStudioError::writeFailed(std::string reason) {
    return CaptureStudioError(Kind::writeFailed, std::move(reason));
}

// For a code it does not know, av_strerror still writes a generic text, so its result is not
// checked.
std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace tessaray
