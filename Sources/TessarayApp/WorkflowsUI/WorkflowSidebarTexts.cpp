/*
 * Builds the texts that contain a name, a count or a reason; the fixed ones are constants in the
 * header. Counts run through steps() and decimal(), so that the same number reads alike in the
 * bar, the chip, the tooltips and the dialogs.
 */
#include "TessarayApp/WorkflowsUI/WorkflowSidebarTexts.h"

#include <charconv>

namespace tessaray::WorkflowSidebarTexts {

namespace {

// Appends with +=, which takes a string_view where the + of std::string may not.
std::string joined(std::string_view a, std::string_view b) {
    std::string text(a);
    text += b;
    return text;
}

}  // namespace

// The largest 64-bit value has 20 digits, so 24 characters are enough. to_chars writes no
// terminating zero, so the string is cut at the returned end.
std::string decimal(std::size_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

std::string loaded(std::string_view name) { return joined("Loaded · ", name); }

std::string stopRecordingToolTipWith(std::size_t count) {
    std::string text(stopRecordingToolTip);
    // A count of 0 leaves the plain "Stop recording"; 3 gives "Stop recording · 3 steps".
    if (count >= 1) text += " · " + steps(count);
    return text;
}

std::string recordingSteps(std::size_t count) { return "Recording · " + steps(count); }

std::string steps(std::size_t count) { return decimal(count) + " steps"; }

std::string saved(std::size_t count) { return "Saved · " + steps(count); }
std::string notFound(std::string_view name) { return joined("Workflow not found: ", name); }
std::string starting(std::size_t count) { return "Starting · " + steps(count); }

// Step 2 of 5 with the summary "Tap" reads "2/5 · Tap".
std::string progress(std::size_t number, std::size_t count, std::string_view summary) {
    return decimal(number) + "/" + decimal(count) + " · " + std::string(summary);
}

std::string exported(std::string_view fileName) { return joined("Exported · ", fileName); }
std::string deleted(std::string_view name) { return joined("Deleted · ", name); }

// Another sentence follows the reason after a single space, so the reason has to bring its own
// full stop.
std::string notSavedKept(std::string_view reason) {
    return "Not saved: " + std::string(reason) + " The recording is kept; press Record to save it.";
}

std::string alreadyInLibrary(std::string_view name) { return "“" + std::string(name) + "” is already in the library."; }

std::string chipSaved(std::string_view name) { return joined("workflow saved · ", name); }
std::string chipPlaying(std::string_view name) { return joined("playing workflow · ", name); }

std::string replaceTitle(std::string_view name) { return "Replace “" + std::string(name) + "”?"; }
std::string deleteTitle(std::string_view name) { return "Delete “" + std::string(name) + "”?"; }

std::string keptText(std::size_t count) {
    return "The last recording (" + steps(count) +
           ") was not saved. Save it under the name in the field, or discard it and record anew.";
}

}  // namespace tessaray::WorkflowSidebarTexts
