// The texts of the workflow views and their wiring, byte for byte (the ellipsis is U+2026, the
// dot U+00B7 and the quotes U+201C and U+201D).
#include "TessarayApp/WorkflowsUI/WorkflowSidebarTexts.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

namespace Texts = WorkflowSidebarTexts;

// The constants and the text functions run through one table, so a changed character, space or
// count shows up as a difference against the exact string.
TEST(WorkflowSidebarTexts, AreExact) {
    // Characters outside ASCII are written as UTF-8 bytes. Where a letter A follows the opening
    // quote the literal is split, because a hex escape takes in every hex digit after it and
    // "\x9CA" would be one escape. Counts have no singular: one step reads "1 steps". A count of 0
    // is shown by the recording status but left out of the stop tooltip.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(Texts::checking), "Checking automation state\xE2\x80\xA6"},
        {std::string(Texts::stopping), "Stopping\xE2\x80\xA6"},
        {std::string(Texts::chipRecording), "recording workflow\xE2\x80\xA6"},
        {Texts::loaded("A"), "Loaded \xC2\xB7 A"},
        {Texts::recordingSteps(0), "Recording \xC2\xB7 0 steps"},
        {Texts::stopRecordingToolTipWith(0), "Stop recording"},
        {Texts::stopRecordingToolTipWith(1), "Stop recording \xC2\xB7 1 steps"},
        {Texts::steps(1), "1 steps"},
        {Texts::saved(12), "Saved \xC2\xB7 12 steps"},
        {Texts::starting(0), "Starting \xC2\xB7 0 steps"},
        {Texts::progress(3, 10, "tap 50% 50%"), "3/10 \xC2\xB7 tap 50% 50%"},
        {Texts::notFound("Evening"), "Workflow not found: Evening"},
        {Texts::exported("X.JSON"), "Exported \xC2\xB7 X.JSON"},
        {Texts::deleted("A"), "Deleted \xC2\xB7 A"},
        {Texts::chipSaved("A"), "workflow saved \xC2\xB7 A"},
        {Texts::chipPlaying("A"), "playing workflow \xC2\xB7 A"},
        {Texts::replaceTitle("A"), "Replace \xE2\x80\x9C" "A\xE2\x80\x9D?"},
        {Texts::deleteTitle("A"), "Delete \xE2\x80\x9C" "A\xE2\x80\x9D?"},
        {Texts::alreadyInLibrary("A"), "\xE2\x80\x9C" "A\xE2\x80\x9D is already in the library."},
        {Texts::notSavedKept("Full."), "Not saved: Full. The recording is kept; press Record to save it."},
        {Texts::keptText(2),
         "The last recording (2 steps) was not saved. Save it under the name in the field, or discard it and record anew."},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every text that differs.
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace tessaray
