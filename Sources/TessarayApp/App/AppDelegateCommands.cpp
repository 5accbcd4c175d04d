// The controller's commands: the dock's tiles and the header's quick buttons, the clipboard paste,
// show touches, screenshots and screen recording.
#include "TessarayApp/App/AppDelegate.h"

#include "ControlKit/KeyboardTranslator.h"
#include "ControlKit/TessaraySettings.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Support/NumberText.h"
#include "TessarayApp/CaptureStudio/CaptureStudio.h"
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TessarayApp/Chrome/AutomationSidebar.h"
#include "TessarayApp/Chrome/ControlCenterDock.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/QtText.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Mirror/FrameView.h"

#include <QDir>
#include <QGuiApplication>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace tessaray {

namespace {

constexpr std::string_view refusedStatus = "agent action in progress";
constexpr std::string_view screenshotFailedStatus = "screenshot failed — wait for a live frame";
// The paste's status counts at most this many characters.
constexpr std::size_t pasteCountCap = 40;
// The movie's size while the picture's size is not known yet.
constexpr int defaultRecordingWidth = 1170;
constexpr int defaultRecordingHeight = 2532;
// Beyond any phone's screen; the encoder is never asked for more.
constexpr double largestRecordingSide = 16384;

// Commands of the window rather than of the phone: they take no lease and are not recorded.
bool isWindowCommand(std::string_view identifier) {
    static constexpr std::array<std::string_view, 5> identifiers{"settings", "agent", "perf", "screenshot", "record"};
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}


// "~/Desktop": a folder as the status lines name it, the home folder written as "~".
std::string shownFolder(const std::filesystem::path& path) {
    std::string folder = path.string();
    const std::string home = QDir::homePath().toStdString();
    if (!home.empty() && home != "/" && (folder == home || folder.rfind(home + "/", 0) == 0))
        folder = "~" + folder.substr(home.size());
    return folder;
}

// "record failed — cannot write in ~/Desktop": a screenshot or a recording that the folder refused.
std::string folderRefusedStatus(std::string_view what, const std::filesystem::path& folder) {
    return std::string(what) + " failed — cannot write in " + shownFolder(folder);
}

// "Tessaray-….png in ~/Desktop": the file and its folder, which is the temporary folder on a desktop
// without a Desktop folder.
std::string savedFile(const std::filesystem::path& file) {
    return file.filename().string() + " in " + shownFolder(file.parent_path());
}

// Seconds with one decimal, locale-free.
std::string tenthsOfSeconds(double seconds) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 1).ptr;
    return std::string(digits, end);
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

// What the status line says of a stopped recording: the movie saved (and where its folder went), or
// why it failed and what it kept.
std::string stoppedRecordingStatus(const CaptureStudio::StoppedRecording& stopped, const std::filesystem::path& folder) {
    if (stopped.movie && !stopped.failure)
        return "saved · " + savedFile(*stopped.movie) +
               (sameFolder(stopped.movie->parent_path(), folder) ? "" : " (moved with its folder)");
    // A movie whose folder, or whose file, was removed while it was written is lost: the line says
    // which, rather than the system's "No such file or directory".
    if (stopped.removedMovie) {
        const std::filesystem::path& lost = *stopped.removedMovie;
        std::error_code ignored;
        if (!std::filesystem::is_directory(lost.parent_path(), ignored))
            return "recording failed: " + shownFolder(lost.parent_path()) + " was removed · nothing kept of " +
                   lost.filename().string();
        return "recording failed: " + lost.filename().string() + " was removed from " + shownFolder(lost.parent_path()) +
               " · nothing kept";
    }
    const std::string failed = stopped.failure ? "recording failed: " + *stopped.failure : "recording failed";
    if (!stopped.movie) return failed;
    return failed + " · nothing kept after " + tenthsOfSeconds(stopped.keptSeconds) + " s · " + savedFile(*stopped.movie);
}

// The integer part of a side of the picture, or `fallback` while it is not known.
int recordingSide(double side, int fallback) {
    return side > 1 ? static_cast<int>(std::min(side, largestRecordingSide)) : fallback;
}

}  // namespace

MirrorRecorder* AppDelegate::recorder() const {
    return dependencies_.neighbours.workflows ? dependencies_.neighbours.workflows->recorder() : nullptr;
}

void AppDelegate::refusePhoneAction() {
    if (dependencies_.beeper) dependencies_.beeper->beep();
    showStatusMessage(qtText(refusedStatus));
}

void AppDelegate::handleDockAction(const std::string& identifier) {
    // Held for the dispatch only: what the control client sends goes on on its own queue.
    std::optional<DeviceActionGate::ManualLease> lease;
    if (!isWindowCommand(identifier)) {
        lease = deviceActionGate_.tryManualLease();
        if (!lease) {
            refusePhoneAction();
            return;
        }
        if (MirrorRecorder* input = recorder()) input->button(identifier);
    }
    if (identifier == "apps") {
        control_->swipeUp();
    } else if (identifier == "cc") {
        control_->swipeDown();
    } else if (identifier == "music") {
        setMusicSafe(!musicSafe_, true);
    } else if (identifier == "instant") {
        const bool hard = dependencies_.shiftHeld ? dependencies_.shiftHeld()
                                                  : QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
        control_->instant(hard);
        if (musicSafe_) setMusicSafe(false, false);
    } else if (identifier == "settings" || identifier == "perf") {
        // As the menu's command opens it, which keeps to one panel.
        if (QAction* action = menuAction(identifier == "settings" ? QStringLiteral("Settings…") : QStringLiteral("Performance…")))
            action->trigger();
    } else if (identifier == "agent") {
        showSidebarTab(AutomationSidebarTab::aiRuns);
    } else if (identifier == "screenshot") {
        takeScreenshot();
    } else if (identifier == "record") {
        toggleRecording();
    } else if (identifier == "pasteclip") {
        pasteMacClipboard();
    } else {
        control_->button(identifier, "press");
    }
}

void AppDelegate::handleHeaderQuickAction(const std::string& identifier) {
    if (identifier == "open_web" || identifier == "web") {
        if (const auto& api = dependencies_.neighbours.localAPI) openStudio("http://127.0.0.1:" + decimalText(api->port()) + "/web");
        return;
    }
    if (identifier == "sidebar") {
        if (automationSidebar_) automationSidebar_->toggleCollapsed();
        return;
    }
    handleDockAction(identifier);
}

void AppDelegate::openStudio(const std::string& address) {
    if (!dependencies_.workspace) return;
    // Without a browser the address is there to copy.
    dependencies_.workspace->openURL(address, [weak = weak_from_this(), address] {
        if (const auto self = weak.lock()) self->showStatusMessage(qtText("no browser opened the studio — copy " + address));
    });
}

void AppDelegate::setMusicSafe(bool on, bool announce) {
    musicSafe_ = on;
    control_->musicSafe(on);
    if (dock_) {
        dock_->musicOn = on;
        dock_->refreshTint("music");
    }
    if (announce) showStatusMessage(on ? QStringLiteral("music safe · HID only") : QStringLiteral("video on"));
}

void AppDelegate::pasteMacClipboard() {
    const auto lease = deviceActionGate_.tryManualLease();
    if (!lease) {
        refusePhoneAction();
        return;
    }
    const auto pasted = [weak = weak_from_this()](const std::optional<std::string>& clipboard) {
        const auto self = weak.lock();
        if (!self) return;
        if (!clipboard) {
            self->showStatusMessage(QStringLiteral("clipboard empty"));
            return;
        }
        if (MirrorRecorder* input = self->recorder()) input->typed(*clipboard);
        const std::size_t count = std::min(GraphemeClusters::count(*clipboard), pasteCountCap);
        self->showStatusMessage(QStringLiteral("pasted %1 chars").arg(static_cast<qulonglong>(count)));
    };
    // In its turn among the keys typed on the mirror: behind a letter still lent, the clipboard
    // holds that letter, not the user's copy.
    if (mirrorView_) {
        mirrorView_->pasteClipboard(pasted);
        return;
    }
    auto clipboard = Pasteboard::general()->string();
    if (clipboard && clipboard->empty()) clipboard.reset();
    if (clipboard) {
        const KeyboardTranslator::Chord chord = KeyboardTranslator::pasteChords(*clipboard);
        control_->key(true, chord.usage, "", chord.mods);
        control_->key(false, chord.usage, "", chord.mods);
        control_->keyboardReset();
    }
    pasted(clipboard);
}

void AppDelegate::toggleShowTouches() {
    const bool on = !TessaraySettings::showTouches();
    TessaraySettings::setShowTouches(on);
    showStatusMessage(on ? QStringLiteral("show touches on") : QStringLiteral("show touches off"));
    if (!on && mirrorView_) mirrorView_->cancelActiveTouch();
}

void AppDelegate::takeScreenshot() {
    const auto& studio = dependencies_.captureStudio;
    if (!studio) return;
    // A picture that is no longer live would be a stale picture reported as a screenshot.
    std::optional<PixelBuffer> frame;
    if (mirrorView_ && FrameRouter::isFresh(shownPictureNs(), mainExecutor().clock().now()))
        frame = mirrorView_->lastPixelBuffer();
    if (!frame || !*frame) {
        showStatusMessage(qtText(screenshotFailedStatus));
        return;
    }
    // With a frame at hand, only the folder can refuse it (read-only, not ours, full).
    const auto file = studio->saveScreenshot(frame);
    if (!file) {
        showStatusMessage(qtText(folderRefusedStatus("screenshot", studio->folder())));
        return;
    }
    showStatusMessage(qtText("screenshot · " + savedFile(*file)));
    if (dependencies_.workspace) dependencies_.workspace->revealFile(*file);
}

void AppDelegate::toggleRecording() {
    const auto& studio = dependencies_.captureStudio;
    if (!studio) return;
    if (studio->isRecording()) {
        studio->stopRecording(recordingEndedHandler());
        return;
    }
    const Size video = mirrorView_ ? mirrorView_->videoSize() : Size{};
    const int width = recordingSide(video.width, defaultRecordingWidth);
    const int height = recordingSide(video.height, defaultRecordingHeight);
    std::pair<int, int> movie;
    try {
        movie = studio->startRecording(width, height);
    } catch (const CaptureStudioError& error) {
        showStatusMessage(qtText(error.kind() == CaptureStudioError::Kind::folderRefused
                                     ? folderRefusedStatus("record", studio->folder())
                                     : "record failed: " + error.description()));
        return;
    }
    showRecording(true);
    // A movie smaller than the picture says so: the encoder keeps 60 frames a second at that size.
    // Odd sides lose one pixel, which is no news.
    if (movie.first < (width & ~1) || movie.second < (height & ~1)) {
        showStatusMessage(qtText("recording… at " + std::to_string(movie.first) + "×" + std::to_string(movie.second) +
                               " to keep 60 fps"));
        return;
    }
    showStatusMessage(QStringLiteral("recording…"));
}

CaptureStudio::StopCompletion AppDelegate::recordingEndedHandler() {
    const auto& studio = dependencies_.captureStudio;
    return [weak = weak_from_this(), folder = studio ? studio->folder() : std::filesystem::path()](
               const CaptureStudio::StoppedRecording& stopped) {
        const auto self = weak.lock();
        if (!self) return;
        self->showStatusMessage(qtText(stoppedRecordingStatus(stopped, folder)));
        // A movie cut short still plays up to where it stopped.
        if (stopped.movie && self->dependencies_.workspace) self->dependencies_.workspace->revealFile(*stopped.movie);
        self->showRecording(false);
    };
}

void AppDelegate::showRecording(bool recording) {
    if (dock_) {
        dock_->recordOn = recording;
        dock_->refreshTint("record");
    }
    if (headerBar_) headerBar_->setRecording(recording);
}

}  // namespace tessaray
