/*
 * Builds the workflow bar and turns its clicks into callbacks that carry a workflow name. Play,
 * Export and Delete take that name from the text field, not from the list; picking or reselecting
 * a list entry copies its name into the field first. The list is filled from names read out of the
 * library files, possibly some time after the request. Playing and recording states come in from
 * outside through setPlaying and setRecording, which switch symbols, tooltips and enabled
 * controls; a click alone changes none of them.
 */
#include "TessarayApp/WorkflowsUI/PathBar.h"

#include "Support/TextTrim.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Symbols.h"
#include "TessarayApp/Chrome/WindowBoundComboBox.h"
#include "TessarayApp/Workflows/WorkflowStore.h"
#include "TessarayApp/WorkflowsUI/WorkflowCardStyle.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarTexts.h"

#include <QHBoxLayout>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

namespace {

using WorkflowCardStyle::text;
namespace Texts = WorkflowSidebarTexts;

constexpr qreal symbolPointSize = 13;

// A system symbol at 13 points, semibold: in `tint`, or in the label colour as the plain image.
void showSymbol(QPushButton& button, std::string_view name, const std::optional<QColor>& tint = std::nullopt) {
    Symbols::apply(button, text(name), symbolPointSize, SymbolWeight::semibold, tint.value_or(Colors::label()));
}

// Focus comes by Tab only, so a click on one of these buttons does not take the keyboard away from
// the name field.
QPushButton* symbolButton(std::string_view symbol, std::string_view toolTip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFixedWidth(28);
    button->setFocusPolicy(Qt::TabFocus);
    showSymbol(*button, symbol);
    button->setToolTip(text(toolTip));
    return button;
}

}  // namespace

PathBar::PathBar(QWidget* parent, Executor* mainQueue)
    : QWidget(parent), names_(mainQueue ? *mainQueue : MainExecutor::get()) {
    WorkflowCardStyle::installBackground(this, 11, 0.055, 0.12);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 9, 10, 8);
    column->setSpacing(7);

    pathsPopup_ = new WindowBoundComboBox(this);
    pathsPopup_->setFont(WorkflowCardStyle::systemFont(11, QFont::Medium));
    pathsPopup_->setToolTip(text(Texts::listToolTip));
    // Long names must not widen the sidebar.
    pathsPopup_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    pathsPopup_->setMinimumContentsLength(8);
    column->addWidget(pathsPopup_);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    nameField_ = new QLineEdit(this);
    nameField_->setFont(WorkflowCardStyle::systemFont(12, QFont::Medium));
    // 26 is a minimum: a font that needs more height gets it, so the text is not clipped.
    nameField_->setFixedHeight(std::max(26, nameField_->sizeHint().height()));
    nameField_->setPlaceholderText(text(Texts::namePlaceholder));
    // A longer name could not be saved; counted in UTF-16 units, which never lets one through.
    nameField_->setMaxLength(static_cast<int>(WorkflowStore::maxNameCharacters));
    nameField_->setToolTip(text(Texts::nameToolTip));
    nameField_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(nameField_, 1, Qt::AlignVCenter);
    playButton_ = symbolButton("play.fill", Texts::playToolTip, this);
    exportButton_ = symbolButton("square.and.arrow.up", Texts::exportToolTip, this);
    deleteButton_ = symbolButton("trash", Texts::deleteToolTip, this);
    recordButton_ = symbolButton("record.circle", Texts::recordToolTip, this);
    for (QPushButton* button : {playButton_, exportButton_, deleteButton_, recordButton_})
        row->addWidget(button, 0, Qt::AlignVCenter);
    column->addLayout(row);

    statusLabel_ = new ElidedLabel(this);
    // A failure says what to do next: it wraps rather than lose its end.
    statusLabel_->setMaximumLines(0);
    statusLabel_->setFont(WorkflowCardStyle::systemFont(10, QFont::Medium));
    column->addWidget(statusLabel_);
    setStatus("");

    // The activated signal comes only from a user's choice, so the index changes made in fillList
    // do not reach pathPicked or onSelect.
    connect(pathsPopup_, &QComboBox::activated, this, &PathBar::pathPicked);
    connect(playButton_, &QPushButton::clicked, this, &PathBar::playTapped);
    connect(exportButton_, &QPushButton::clicked, this, &PathBar::exportTapped);
    connect(deleteButton_, &QPushButton::clicked, this, &PathBar::deleteTapped);
    connect(recordButton_, &QPushButton::clicked, this, &PathBar::recordTapped);

    // Comes last because fillList writes to both the list and the name field, which must exist by
    // then.
    reloadPaths();
}

std::optional<std::string> PathBar::selectedWorkflowName() const {
    // The index is -1 while the list is still empty, as it is during the first reload from the
    // constructor.
    if (pathsPopup_->currentIndex() < 0) return std::nullopt;
    const std::string title = pathsPopup_->currentText().toStdString();
    if (title.empty() || title == Texts::listPlaceholder) return std::nullopt;
    return title;
}

void PathBar::reloadPaths(const std::optional<std::string>& select) {
    // The selection is read at the time of the request, because fillList clears the list before it
    // looks for the wanted name.
    std::optional<std::string> wanted = select ? select : selectedWorkflowName();
    names_.request(WorkflowStore::list(), [this, wanted = std::move(wanted)](const WorkflowLibraryNames::Names& names) {
        fillList(names, wanted);
    });
}

void PathBar::fillList(const WorkflowLibraryNames::Names& loaded, const std::optional<std::string>& wanted) {
    // Each name once: a name seen again (in an older file) moves to that later place.
    std::vector<std::string> names;
    // Entries without a value are files that gave no name. With A, B, A coming in newest first,
    // the second A removes the first and is appended, which leaves B, A.
    for (const auto& name : loaded) {
        if (!name) continue;
        std::erase(names, *name);
        names.push_back(*name);
    }

    pathsPopup_->clear();
    pathsPopup_->addItem(text(Texts::listPlaceholder));
    // The placeholder cannot be picked by the user once disabled, but code can still make it
    // current. The cast guards against a list whose model is of another type.
    if (auto* model = qobject_cast<QStandardItemModel*>(pathsPopup_->model())) model->item(0)->setEnabled(false);
    for (const auto& name : names) pathsPopup_->addItem(QString::fromStdString(name));

    // Case matters here, so "Login" does not select "login".
    const int found = wanted ? pathsPopup_->findText(QString::fromStdString(*wanted), Qt::MatchExactly | Qt::MatchCaseSensitive) : -1;
    // Row 0 is the placeholder and -1 means not found; neither counts as a match.
    if (found > 0) {
        pathsPopup_->setCurrentIndex(found);
        nameField_->setText(QString::fromStdString(*wanted));
    } else {
        pathsPopup_->setCurrentIndex(0);
    }
}

void PathBar::setPlaying(bool playing) {
    // playTapped reads this flag to decide between stopping and starting.
    playing_ = playing;
    if (playing) {
        showSymbol(*playButton_, "stop.fill", Colors::systemOrange());
        playButton_->setToolTip(text(Texts::stopPlaybackToolTip));
    } else {
        showSymbol(*playButton_, "play.fill");
        playButton_->setToolTip(text(Texts::playToolTip));
    }
    // Play stays enabled, as it is the Stop button now. setRecording writes the enabled state of
    // Export and the list too, so the later of the two calls decides.
    for (QWidget* control : std::initializer_list<QWidget*>{recordButton_, exportButton_, pathsPopup_})
        control->setEnabled(!playing);
}

void PathBar::setRecording(bool recording, std::size_t steps) {
    if (recording) {
        showSymbol(*recordButton_, "stop.circle.fill", Colors::systemRed());
        recordButton_->setToolTip(text(Texts::stopRecordingToolTipWith(steps)));
    } else {
        showSymbol(*recordButton_, "record.circle");
        recordButton_->setToolTip(text(Texts::recordToolTip));
    }
    // Record stays enabled because it is what ends the recording.
    for (QWidget* control : std::initializer_list<QWidget*>{playButton_, exportButton_, pathsPopup_})
        control->setEnabled(!recording);
    if (recording) {
        // Borrowed for its red colour; the step count is no failure. Calling again with a new
        // count refreshes both this line and the tooltip.
        setFailure(Texts::recordingSteps(steps));
    } else {
        // Only the colour goes back to normal: the last text stays until someone sets a new
        // status.
        statusLabel_->setTextColor(Colors::secondaryLabel());
    }
}

void PathBar::setStatus(const std::string& status, const std::optional<QColor>& color) {
    statusLabel_->setText(status.empty() ? text(Texts::ready) : QString::fromStdString(status));
    statusLabel_->setTextColor(color.value_or(Colors::secondaryLabel()));
}

void PathBar::setFailure(const std::string& status) { setStatus(status, Colors::redText()); }

std::string PathBar::fieldName() const { return std::string(trimWhitespaceAndNewlines(nameField_->text().toStdString())); }

void PathBar::setFieldName(const std::string& name) { nameField_->setText(QString::fromStdString(name)); }

// Shared gate of Play, Export and Delete: without a name it has already told the user, so the
// callers just stop.
std::optional<std::string> PathBar::currentName() {
    std::string name = fieldName();
    if (!name.empty()) return name;
    setFailure(std::string(Texts::enterName));
    nameField_->setFocus(Qt::OtherFocusReason);
    return std::nullopt;
}

// The index is ignored, since selectedWorkflowName reads the current entry and also rules out the
// placeholder.
void PathBar::pathPicked(int) {
    const auto name = selectedWorkflowName();
    if (!name) return;
    nameField_->setText(QString::fromStdString(*name));
    // Set before the callback runs, so that a status set by onSelect replaces this one.
    setStatus(Texts::loaded(*name));
    if (onSelect) onSelect(*name);
}

void PathBar::playTapped() {
    // Checked before the name, so playback can be stopped even when the field has been emptied.
    if (playing_) {
        if (onStopPlay) onStopPlay();
        return;
    }
    const auto name = currentName();
    // An unset callback is skipped here and in the other handlers, as calling an empty
    // std::function throws.
    if (name && onPlay) onPlay(*name);
}

void PathBar::exportTapped() {
    const auto name = currentName();
    if (name && onExport) onExport(*name);
}

void PathBar::deleteTapped() {
    const auto name = currentName();
    if (name && onDelete) onDelete(*name);
}

// No name is asked for, and whether this starts or stops a recording is left to the callback.
void PathBar::recordTapped() {
    if (onRecordToggle) onRecordToggle();
}

}  // namespace tessaray
