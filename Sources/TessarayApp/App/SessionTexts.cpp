/*
 * Builds the session lines that carry an exit status, and turns errors into text for the user by
 * searching their description for known words.
 */
#include "TessarayApp/App/SessionTexts.h"

#include "Support/NumberText.h"
#include "Support/TextTrim.h"

namespace tessaray::SessionTexts {

std::string engineDiedWithoutDevice(std::int32_t status) {
    return "Exit code " + decimalText(status) + ". Unlock the iPhone and try again.";
}

std::string engineExitedLine(std::int32_t status) {
    return "Tessaray: engine exited (" + decimalText(status) + ") — recovering";
}

std::string friendlyError(std::string_view description) {
    if (description.find("missingEngine") != std::string_view::npos) return std::string(engineMissing);
    const std::string lowered = asciiLowercased(description);
    // Looked for before "engine", because the order decides: "Engine exited" contains both words
    // and must give the stopped text, not the missing one.
    if (lowered.find("exited") != std::string::npos) return std::string(engineStopped);
    if (lowered.find("engine") != std::string::npos) return std::string(engineMissing);
    if (lowered.find("timeout") != std::string::npos) return std::string(phoneTimeout);
    return std::string(description);
}

std::string describe(const std::exception_ptr& error) {
    try {
        // Rethrowing brings back the error's type for the handlers below; the pointer must not be
        // null, which rethrow_exception does not allow.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tessaray::SessionTexts
