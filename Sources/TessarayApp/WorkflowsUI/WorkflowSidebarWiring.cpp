/*
 * Connects the workflow bar and the timeline to the recorder, the player and the workflow library.
 * Presses on the bar to record or play show a checking status and do their work in a later turn of
 * the main queue, where the conditions are tested; the recorder and the player then report back
 * through callbacks that update both views. A recording that could not be saved waits in memory
 * until the next press on Record offers it again. A playback holds a lease from the host, taken
 * just before it starts and given back when the player finishes. Callbacks hold the wiring weakly,
 * and the views are checked again after each dialog.
 */
#include "TessarayApp/WorkflowsUI/WorkflowSidebarWiring.h"

#include "TessarayApp/Workflows/WorkflowStore.h"
#include "TessarayApp/Workflows/WorkflowStoreError.h"
#include "TessarayApp/WorkflowsUI/WorkflowCardStyle.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarTexts.h"

#include <ctime>
#include <filesystem>

namespace tessaray {

namespace {

namespace Texts = WorkflowSidebarTexts;

// What the user reads of a failed library operation.
std::string failureMessage(const std::exception& error) {
    // Library errors carry a description for the user; other exceptions have just what().
    if (const auto* store = dynamic_cast<const WorkflowStoreError*>(&error)) return store->description();
    return error.what();
}

// A library file of that name exists, a dangling link included.
bool inLibrary(std::string_view name) {
    // The link itself is examined, not its target. With the error code a failed query does not
    // throw and counts as no file.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(WorkflowStore::url(name), error));
}

// Drops the reason for the failure, for callers that merely say the workflow was not found;
// selected() loads by itself in order to show it.
std::optional<Workflow> loadNamed(std::string_view name) {
    try {
        return WorkflowStore::load(WorkflowStore::url(name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Both button numbers are positions in `buttons`, from 0, as is the answer that the callers
// compare.
Alert question(std::string title, std::string_view text, std::vector<std::string> buttons, std::size_t defaultButton,
               std::size_t cancelButton) {
    Alert alert;
    alert.title = std::move(title);
    alert.text = std::string(text);
    alert.buttons = std::move(buttons);
    alert.defaultButton = defaultButton;
    alert.cancelButton = cancelButton;
    return alert;
}

}  // namespace

// Construction and installation are two steps because weak_from_this() gives nothing until a
// shared_ptr owns the object. Null when either view is missing, and then no callback is set.
std::shared_ptr<WorkflowSidebarWiring> WorkflowSidebarWiring::wire(PathBar* bar, WorkflowLiveStrip* strip,
                                                                   WorkflowServices::Host host, Dependencies dependencies) {
    if (!bar || !strip) return nullptr;
    std::shared_ptr<WorkflowSidebarWiring> wiring(
        new WorkflowSidebarWiring(bar, strip, std::move(host), std::move(dependencies)));
    wiring->install();
    return wiring;
}

WorkflowSidebarWiring::WorkflowSidebarWiring(PathBar* bar, WorkflowLiveStrip* strip, WorkflowServices::Host host,
                                             Dependencies dependencies)
    : bar_(bar), strip_(strip), host_(std::move(host)), dependencies_(std::move(dependencies)) {
    // Only these two have a default here. The main queue, the recorder and the player must be set
    // by now, since install() uses them without a check.
    if (!dependencies_.makeControl) dependencies_.makeControl = &WorkflowControl::forClient;
    if (!dependencies_.now) dependencies_.now = [] { return std::chrono::system_clock::now(); };
}

// The store, the player and the recorder can live on after the wiring, so their callbacks are
// removed. Those of the bar stay and do nothing, because their weak pointer has expired.
WorkflowSidebarWiring::~WorkflowSidebarWiring() {
    WorkflowStore::setOnLibraryChanged(nullptr);
    if (auto& player = dependencies_.player) {
        player->onStarted = nullptr;
        player->onStepHighlight = nullptr;
        player->onProgress = nullptr;
        player->onFinished = nullptr;
    }
    if (auto& recorder = dependencies_.recorder) {
        recorder->onChanged = nullptr;
        recorder->onStepAdded = nullptr;
    }
}

void WorkflowSidebarWiring::install() {
    bar_->reloadPaths(std::nullopt);
    strip_->show();
    strip_->reload({}, std::nullopt);

    const std::weak_ptr<WorkflowSidebarWiring> weak = weak_from_this();
    // Every callback does nothing once the wiring is gone.
    const auto with = [weak](auto member) {
        // The locked pointer keeps the wiring alive for the whole call, even if its owner drops it
        // while a handler waits in a dialog.
        return [weak, member](auto&&... arguments) {
            if (const auto self = weak.lock()) ((*self).*member)(std::forward<decltype(arguments)>(arguments)...);
        };
    };
    // The queue is copied into the callback, so a report from another thread reaches the wiring
    // only inside the posted task.
    WorkflowStore::setOnLibraryChanged([weak, queue = dependencies_.mainQueue] {
        // Saves report on their own thread and in the middle of a handler: the bar reloads after.
        queue->post([weak] {
            if (const auto self = weak.lock()) self->libraryChanged();
        });
    });
    auto& player = *dependencies_.player;
    player.onStarted = with(&WorkflowSidebarWiring::playbackStarted);
    player.onStepHighlight = [weak](const WorkflowStep&, std::size_t index) {
        const auto self = weak.lock();
        if (!self || !self->strip_) return;
        // The steps come from the player's current workflow, and a highlight that arrives when
        // there is none is ignored.
        if (const auto& playing = self->dependencies_.player->currentWorkflow())
            self->strip_->reload(playing->steps, static_cast<int>(index));
    };
    player.onProgress = [weak](std::size_t number, std::size_t count, const std::string& summary) {
        const auto self = weak.lock();
        if (self && self->bar_) self->bar_->setStatus(Texts::progress(number, count, summary));
    };
    player.onFinished = with(&WorkflowSidebarWiring::playbackFinished);
    bar_->onSelect = with(&WorkflowSidebarWiring::selected);
    bar_->onRecordToggle = with(&WorkflowSidebarWiring::recordToggled);
    bar_->onPlay = with(&WorkflowSidebarWiring::playRequested);
    bar_->onStopPlay = with(&WorkflowSidebarWiring::stopPlayback);
    bar_->onExport = with(&WorkflowSidebarWiring::exportWorkflow);
    bar_->onDelete = with(&WorkflowSidebarWiring::deleteWorkflow);
    auto& recorder = *dependencies_.recorder;
    recorder.onChanged = with(&WorkflowSidebarWiring::recorderChanged);
    recorder.onStepAdded = [weak](const WorkflowStep&, std::size_t index) {
        const auto self = weak.lock();
        // The whole list is passed on each time; the strip reuses its rows, so one new step costs
        // one new row widget.
        if (self && self->strip_) self->strip_->reload(self->dependencies_.recorder->steps(), static_cast<int>(index));
    };
}

// Uses local time with dots between its parts: seven seconds past 2:05 in the afternoon ends the
// name in 14.05.07. The stamp has 19 characters for a year of four digits, well within the buffer.
std::string WorkflowSidebarWiring::defaultWorkflowName(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
    return "Workflow " + std::string(stamp, length);
}

// Counts up from 2: with "Demo" and "Demo 2" in the library the result is "Demo 3". If the search
// runs out, the last candidate is returned although it is taken, and saveRecording() then asks
// before replacing it.
std::string WorkflowSidebarWiring::unusedName(const std::string& base) {
    if (!inLibrary(base)) return base;
    // Past the library's listing limit a longer search finds nothing the user could tell apart.
    std::string candidate = base;
    for (std::size_t number = 2; number <= WorkflowStore::maxListedFiles + 2; ++number) {
        candidate = base + " " + Texts::decimal(number);
        if (!inLibrary(candidate)) break;
    }
    return candidate;
}

std::string WorkflowSidebarWiring::unusedDefaultName() const { return unusedName(defaultWorkflowName(dependencies_.now())); }

// Lets the current handler return first. The work is dropped if the wiring or a view has gone by
// then, so it may use both views without checking them.
void WorkflowSidebarWiring::later(std::function<void(WorkflowSidebarWiring&)> work) {
    dependencies_.mainQueue->post([weak = weak_from_this(), work = std::move(work)] {
        const auto self = weak.lock();
        if (self && self->viewsExist()) work(*self);
    });
}

// Uses the strip unchecked, so callers make sure that it exists. Without a highlight the strip
// keeps the one it has, unless there are no steps.
void WorkflowSidebarWiring::setTimeline(std::string_view title, const std::vector<WorkflowStep>& steps,
                                        std::optional<int> highlight) {
    strip_->titleLabel()->setText(WorkflowCardStyle::text(title));
    strip_->reload(steps, highlight);
}

void WorkflowSidebarWiring::chip(const std::string& message) const {
    if (host_.showStatusMessage) host_.showStatusMessage(message);
}

// Recording.

void WorkflowSidebarWiring::recordToggled() {
    if (!viewsExist()) return;
    // A running recording is stopped before anything else is considered, and a kept one has to be
    // saved or discarded before a new one can start.
    if (dependencies_.recorder->isRecording()) {
        stopRecording();
    } else if (kept_) {
        offerKeptRecording();
    } else {
        evaluateRecordingStart();
    }
}

void WorkflowSidebarWiring::evaluateRecordingStart() {
    bar_->setStatus(std::string(Texts::checking));
    later([](WorkflowSidebarWiring& self) { self.startRecordingIfAllowed(); });
}

// The conditions are tested here and not at the press, because they can change in between. A host
// without isAgentRunActive counts as having no run; one without isPhoneConnected counts as not
// connected.
void WorkflowSidebarWiring::startRecordingIfAllowed() {
    if (host_.isAgentRunActive && host_.isAgentRunActive()) return bar_->setFailure(std::string(Texts::stopAgentFirst));
    // Two quick presses can both be queued before the first one starts the recorder; the second
    // then ends here and changes nothing.
    if (dependencies_.recorder->isRecording()) return;
    if (!host_.isPhoneConnected || !host_.isPhoneConnected())
        return bar_->setFailure(std::string(Texts::connectFirst));
    if (dependencies_.player->isPlaying()) return bar_->setFailure(std::string(Texts::stopPlaybackFirst));
    // Just an empty field gets a default name; what the user typed stays.
    if (bar_->fieldName().empty()) bar_->setFieldName(unusedDefaultName());
    dependencies_.recorder->start();
    bar_->setRecording(true, 0);
    bar_->setStatus(std::string(Texts::recordingStarted));
    setTimeline(Texts::recordingTitle, {});
    chip(std::string(Texts::chipRecording));
}

void WorkflowSidebarWiring::stopRecording() {
    // Read before the stop, whose change reloads the list: the recording belongs to the name the
    // user typed, whatever the list shows selected.
    std::string name = bar_->fieldName();
    Workflow recording = dependencies_.recorder->stop();
    bar_->setRecording(false, recording.steps.size());
    setTimeline(Texts::timelineTitle, recording.steps);
    // An empty recording ends here: it is neither saved nor kept, and the library is not touched.
    if (recording.steps.empty()) {
        bar_->setFailure(std::string(Texts::nothingRecorded));
        chip(std::string(Texts::chipEmpty));
        return;
    }
    // The field can have been cleared while the recording ran.
    if (name.empty()) {
        name = unusedDefaultName();
        bar_->setFieldName(name);
    }
    saveRecording(std::move(recording), name);
}

void WorkflowSidebarWiring::offerKeptRecording() {
    const std::size_t choice = dependencies_.alerts->run(
        question(std::string(Texts::keptTitle), Texts::keptText(kept_->steps.size()),
                 {std::string(Texts::saveButton), std::string(Texts::discardButton), std::string(Texts::cancelButton)}, 0,
                 2));
    // The views can go while the dialog is open.
    if (!viewsExist()) return;
    if (choice == 0) {
        std::string name = bar_->fieldName();
        if (name.empty()) {
            name = unusedDefaultName();
            bar_->setFieldName(name);
        }
        // Taken out of kept_ before saving, because a refused replacement or a failed save puts it
        // back through keep(). Cancel touches nothing, so the same question comes at the next
        // press.
        Workflow recording = std::move(*kept_);
        kept_.reset();
        saveRecording(std::move(recording), name);
    } else if (choice == 1) {
        kept_.reset();
        evaluateRecordingStart();
    }
}

// The given name replaces the one inside the workflow, and the file is looked up under that same
// name.
void WorkflowSidebarWiring::saveRecording(Workflow workflow, const std::string& name) {
    workflow.name = name;
    if (inLibrary(name)) {
        const std::size_t choice = dependencies_.alerts->run(question(
            Texts::replaceTitle(name), Texts::replaceText,
            // Return keeps the workflow in the library: replacing it is a choice, never a default.
            {std::string(Texts::replaceButton), std::string(Texts::cancelButton)}, 1, 1));
        if (!viewsExist()) return;
        // Anything but the Replace button leaves the library file as it is and holds on to the
        // recording.
        if (choice != 0) return keep(std::move(workflow), Texts::alreadyInLibrary(name));
    }
    try {
        WorkflowStore::save(workflow);
    } catch (const std::exception& error) {
        // The save takes the workflow without moving it, so after a failure it is still whole and
        // can be kept.
        return keep(std::move(workflow), failureMessage(error));
    }
    kept_.reset();
    // Selects the workflow just saved in the reloaded list.
    bar_->reloadPaths(name);
    bar_->setStatus(Texts::saved(workflow.steps.size()));
    chip(Texts::chipSaved(name));
}

// Holds one recording at a time. recordToggled() sees it at the next press and offers it instead
// of starting anew.
void WorkflowSidebarWiring::keep(Workflow workflow, const std::string& reason) {
    kept_ = std::move(workflow);
    bar_->setFailure(Texts::notSavedKept(reason));
}

void WorkflowSidebarWiring::recorderChanged() {
    if (!viewsExist()) return;
    const bool recording = dependencies_.recorder->isRecording();
    const auto& steps = dependencies_.recorder->steps();
    bar_->setRecording(recording, steps.size());
    std::optional<int> last;
    // While recording the newest step is highlighted: with four steps that is index 3. Once
    // stopped, none is passed and the strip keeps its highlight.
    if (recording && !steps.empty()) last = static_cast<int>(steps.size() - 1);
    setTimeline(recording ? Texts::recordingTitle : Texts::timelineTitle, steps, last);
    // The list is left alone while steps come in and is reloaded when the recorder is idle, with
    // the name in the field preserved.
    if (!recording) reloadKeepingName();
}

// Playback.

void WorkflowSidebarWiring::playRequested(const std::string& name) {
    if (bar_) bar_->setStatus(std::string(Texts::checking));
    later([name](WorkflowSidebarWiring& self) { self.playIfAllowed(name); });
}

// The order matters: the tests that change nothing come first, then loading, and the host's lease
// last. An early return above the lease therefore has nothing to give back.
void WorkflowSidebarWiring::playIfAllowed(const std::string& name) {
    if (host_.isAgentRunActive && host_.isAgentRunActive()) return bar_->setFailure(std::string(Texts::stopAgentFirst));
    // The client is fetched once and the same one is handed to the player's control below.
    const auto client = host_.control ? host_.control() : nullptr;
    if (!host_.isPhoneConnected || !host_.isPhoneConnected() || !client)
        return bar_->setFailure(std::string(Texts::connectFirst));
    if (dependencies_.recorder->isRecording()) return bar_->setFailure(std::string(Texts::stopRecordingFirst));
    // A second press that was queued with the first ends here, before it could ask for another
    // lease.
    if (dependencies_.player->isPlaying()) return;
    auto workflow = loadNamed(name);
    if (!workflow) return bar_->setFailure(Texts::notFound(name));
    // From here on the host counts a playback, until playbackFinished() releases it. A host
    // without this function counts as a refusal.
    if (!host_.beginWorkflowPlayback || !host_.beginWorkflowPlayback())
        return bar_->setFailure(std::string(Texts::gateRefused));
    bar_->setPlaying(true);
    bar_->setStatus(Texts::starting(workflow->steps.size()));
    setTimeline(Texts::playingTitle, workflow->steps);
    chip(Texts::chipPlaying(name));
    // Without a touch mode from the host, portrait is assumed.
    const TouchMap::Mode mode = host_.touchMode ? host_.touchMode() : TouchMap::Mode::portrait;
    // The workflow is moved away here, so the views had to take its steps and count before this
    // call.
    dependencies_.player->play(std::move(*workflow), dependencies_.makeControl(client), mode);
}

// Only asks the playback to end. The bar leaves its playing state when the player reports back to
// playbackFinished().
void WorkflowSidebarWiring::stopPlayback() {
    if (const auto& task = dependencies_.player->playbackTask()) task->cancel();
    if (bar_) bar_->setStatus(std::string(Texts::stopping));
}

// Sets the full playing state by itself, field name included, so it does not rely on
// playIfAllowed() having prepared the views.
void WorkflowSidebarWiring::playbackStarted(const Workflow& workflow) {
    if (!viewsExist()) return;
    bar_->setFieldName(workflow.name);
    bar_->setPlaying(true);
    bar_->setStatus(Texts::starting(workflow.steps.size()));
    setTimeline(Texts::playingTitle, workflow.steps);
    chip(Texts::chipPlaying(workflow.name));
}

void WorkflowSidebarWiring::playbackFinished(bool completed) {
    if (viewsExist()) {
        bar_->setPlaying(false);
        // Its rows and highlight stay as the playback left them.
        strip_->titleLabel()->setText(WorkflowCardStyle::text(Texts::timelineTitle));
        // A step that did not reach the phone says which and why, rather than a bare "Stopped".
        const auto& failure = dependencies_.player->failure();
        // A completed playback ignores the failure text; otherwise that text is shown, or
        // "Stopped" if there is none.
        bar_->setStatus(completed ? std::string(Texts::completed) : failure.value_or(std::string(Texts::stopped)));
        chip(std::string(completed ? Texts::chipComplete : Texts::chipStopped));
    }
    // Outside the check on the views, because the lease has to be returned even when the sidebar
    // has gone.
    if (host_.releaseWorkflowPlaybackLease) host_.releaseWorkflowPlaybackLease();
}

// The library.

void WorkflowSidebarWiring::selected(const std::string& name) {
    if (!viewsExist()) return;
    Workflow workflow;
    try {
        workflow = WorkflowStore::load(WorkflowStore::url(name));
    } catch (const std::exception& error) {
        // A workflow that does not load shows its reason and leaves the timeline as it was.
        return bar_->setFailure(failureMessage(error));
    }
    setTimeline(Texts::timelineTitle, workflow.steps);
}

void WorkflowSidebarWiring::exportWorkflow(const std::string& name) {
    if (!bar_) return;
    // Loaded just as a test, so that the user is not asked for a destination for a workflow that
    // cannot be read.
    if (!loadNamed(name)) return bar_->setFailure(Texts::notFound(name));
    SaveRequest request;
    request.title = std::string(Texts::exportTitle);
    request.suggestedName = WorkflowStore::fileStem(name) + ".json";
    request.extension = "json";
    request.canCreateFolders = true;
    const auto destination = dependencies_.saveDialog->run(request);
    // No destination and an empty one both mean that nothing is written. The bar is checked again,
    // as it can go while the dialog is open; the strip plays no part here.
    if (!bar_ || !destination || destination->empty()) return;
    std::filesystem::path written;
    try {
        // The path returned by the export, not the one chosen in the dialog, is what gets reported
        // and revealed.
        written = WorkflowStore::exportNamed(name, *destination);
    } catch (const std::exception& error) {
        return bar_->setFailure(failureMessage(error));
    }
    bar_->setStatus(Texts::exported(written.filename().string()));
    chip(std::string(Texts::chipExported));
    dependencies_.workspace->revealFile(written);
}

void WorkflowSidebarWiring::deleteWorkflow(const std::string& name) {
    if (!viewsExist()) return;
    // Asks only whether the file exists and does not load it, so a workflow that cannot be read
    // can still be deleted.
    if (!inLibrary(name)) return bar_->setFailure(Texts::notFound(name));
    // Cancel is both the default and the escape answer, at position 1; only position 0 deletes.
    const std::size_t choice = dependencies_.alerts->run(question(
        Texts::deleteTitle(name), Texts::deleteText, {std::string(Texts::deleteButton), std::string(Texts::cancelButton)},
        1, 1));
    if (choice != 0 || !viewsExist()) return;
    try {
        WorkflowStore::remove(name);
    } catch (const std::exception& error) {
        // After a failed removal the list and the timeline stay as they are.
        return bar_->setFailure(failureMessage(error));
    }
    // Reloads with nothing selected, and the empty timeline below clears the highlight and brings
    // back the hint.
    bar_->reloadPaths(std::nullopt);
    setTimeline(Texts::timelineTitle, {});
    bar_->setStatus(Texts::deleted(name));
    chip(std::string(Texts::chipDeleted));
}

// Runs from the main queue after a library change; the bar may have gone since the task was
// posted.
void WorkflowSidebarWiring::libraryChanged() {
    if (bar_) reloadKeepingName();
}

// Reads the bar without a check, so each caller has to make sure that it exists.
void WorkflowSidebarWiring::reloadKeepingName() {
    // Selecting the field's own name: a reload never puts another workflow's name into the field.
    bar_->reloadPaths(bar_->nameField()->text().toStdString());
}

}  // namespace tessaray
