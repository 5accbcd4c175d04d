/*
 * Holds the wording of the workflow bar, the timeline, the status chip and the dialogs in one
 * place, grouped by where it appears. Fixed texts are views of string literals, which last as long
 * as the program, and can be passed on without a copy. Texts with a name or a number are functions
 * that return a string of their own. All of them are UTF-8 and have to be converted before a Qt
 * widget shows them.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaray {

// Every text that the workflow bar, the step timeline and their wiring show.
namespace WorkflowSidebarTexts {

// A count or a number as every text here writes it: plain decimal, whatever the locale.
std::string decimal(std::size_t value);

// The bar.
inline constexpr std::string_view listPlaceholder = "Saved workflows";
inline constexpr std::string_view listToolTip = "Choose a saved workflow";
inline constexpr std::string_view namePlaceholder = "Workflow name";
inline constexpr std::string_view nameToolTip = "The recording is saved under this name";
inline constexpr std::string_view playToolTip = "Play the selected workflow";
inline constexpr std::string_view stopPlaybackToolTip = "Stop playback";
inline constexpr std::string_view exportToolTip = "Export workflow JSON";
inline constexpr std::string_view deleteToolTip = "Delete the selected workflow";
inline constexpr std::string_view recordToolTip = "Start recording manual phone input";
inline constexpr std::string_view stopRecordingToolTip = "Stop recording";
inline constexpr std::string_view ready = "Ready";
inline constexpr std::string_view enterName = "Enter or select a workflow name";
std::string loaded(std::string_view name);
// "Stop recording", with " · n steps" from one step on.
std::string stopRecordingToolTipWith(std::size_t steps);
std::string recordingSteps(std::size_t steps);

// The timeline.
inline constexpr std::string_view timelineTitle = "Timeline";
// Heads the timeline while the recorder runs; the plain title returns when it stops.
inline constexpr std::string_view recordingTitle = "Recording";
inline constexpr std::string_view playingTitle = "Playing";
// Takes the place of the rows whenever the timeline has no steps, also after a deletion.
inline constexpr std::string_view timelineHint = "Choose a saved workflow, or press Record and control the phone.";
// n + " steps", "steps" also for one.
std::string steps(std::size_t count);

// The wiring: the bar's status line.
inline constexpr std::string_view checking = "Checking automation state…";
// Refuses both a recording and a playback; it is tested before the other conditions.
inline constexpr std::string_view stopAgentFirst = "Stop the active AI run first";
// Playback also shows this when the phone counts as connected but there is no control client.
inline constexpr std::string_view connectFirst = "Connect and unlock the phone first";
inline constexpr std::string_view stopPlaybackFirst = "Stop playback before recording";
inline constexpr std::string_view recordingStarted = "Recording manual phone input";
// Goes with chipEmpty when a recording is stopped without a single step; nothing is kept then.
inline constexpr std::string_view nothingRecorded = "Nothing was recorded";
inline constexpr std::string_view stopRecordingFirst = "Stop recording before playback";
// Shown when the host does not grant the playback, after the workflow itself has loaded.
inline constexpr std::string_view gateRefused = "Another action is controlling the phone";
// Stands from the request to cancel until the player reports its end.
inline constexpr std::string_view stopping = "Stopping…";
inline constexpr std::string_view completed = "Completed";
// The fallback for a playback that ended early without a failure text from the player.
inline constexpr std::string_view stopped = "Stopped";
std::string saved(std::size_t steps);
// Play and export show this for a file that does not load as well as for a missing one.
std::string notFound(std::string_view name);
std::string starting(std::size_t steps);
std::string progress(std::size_t number, std::size_t count, std::string_view summary);
// Takes the bare file name, without its directory.
std::string exported(std::string_view fileName);
std::string deleted(std::string_view name);
// A recording that was not saved stays in memory; the reason, and how to save it.
std::string notSavedKept(std::string_view reason);
// Used as the reason in notSavedKept(), hence the full stop at its end.
std::string alreadyInLibrary(std::string_view name);

// The wiring: the window's status chip.
inline constexpr std::string_view chipRecording = "recording workflow…";
inline constexpr std::string_view chipEmpty = "workflow empty";
inline constexpr std::string_view chipComplete = "workflow complete";
inline constexpr std::string_view chipStopped = "workflow stopped";
inline constexpr std::string_view chipExported = "workflow exported";
inline constexpr std::string_view chipDeleted = "workflow deleted";
std::string chipSaved(std::string_view name);
std::string chipPlaying(std::string_view name);

// The dialogs.
inline constexpr std::string_view exportTitle = "Export Workflow";
std::string replaceTitle(std::string_view name);
inline constexpr std::string_view replaceText = "A workflow of this name is already in the library. Replacing it cannot be undone.";
// Dialog answers are told apart by the position of the button, not by its text, so a label can
// change freely but the order in the wiring cannot.
inline constexpr std::string_view replaceButton = "Replace";
std::string deleteTitle(std::string_view name);
inline constexpr std::string_view deleteText = "Its file is removed from the workflow library. This cannot be undone.";
inline constexpr std::string_view deleteButton = "Delete";
inline constexpr std::string_view keptTitle = "Save the kept recording?";
// Names both ways out, which are the first two buttons of that dialog.
std::string keptText(std::size_t steps);
inline constexpr std::string_view saveButton = "Save";
inline constexpr std::string_view discardButton = "Discard and Record";
// Shared by the replace, delete and kept-recording dialogs.
inline constexpr std::string_view cancelButton = "Cancel";

}  // namespace WorkflowSidebarTexts
}  // namespace tessaray
