#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/WorkflowsUI/WorkflowLibraryNames.h"

#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace tessaray {

// The workflow bar: the list of saved workflows, the name a recording is saved under, Play/Stop,
// Export, Delete and Record/Stop, and one status line. It fills its list from the library itself
// and checks that a name is present; everything else it reports through its callbacks, and the
// wiring tells it the recording and playback state. Main thread.
class PathBar final : public QWidget {
    Q_OBJECT

public:
    // `mainQueue` (none: the main executor) gets the list's late refills; it must outlive the bar.
    explicit PathBar(QWidget* parent = nullptr, Executor* mainQueue = nullptr);

    std::function<void()> onRecordToggle;
    std::function<void(const std::string& name)> onPlay;
    // Play pressed while playing: it is the Stop button then.
    std::function<void()> onStopPlay;
    std::function<void(const std::string& name)> onExport;
    // A saved workflow was picked in the list.
    std::function<void(const std::string& name)> onSelect;
    std::function<void(const std::string& name)> onDelete;

    // Refills the list from the library, each workflow name once, newest file first; files that
    // do not load are left out. Selects `select` (none: what was selected) and puts it into the
    // name field when the list has it; otherwise the placeholder, the field unchanged. Files read
    // before are not read again; when many new bytes are to be read, the list is refilled once
    // they are, and until then keeps what it shows.
    void reloadPaths(const std::optional<std::string>& select = std::nullopt);
    WorkflowLibraryNames& libraryNames() { return names_; }
    void setPlaying(bool playing);
    void setRecording(bool recording, std::size_t steps);
    // An empty text shows "Ready"; no colour: the secondary label colour.
    void setStatus(const std::string& text, const std::optional<QColor>& color = std::nullopt);
    // The red of failures and refusals.
    void setFailure(const std::string& text);

    // The field's text trimmed; empty when there is none (nothing is said).
    std::string fieldName() const;
    void setFieldName(const std::string& name);
    bool isPlaying() const { return playing_; }

    QComboBox* pathsPopup() const { return pathsPopup_; }
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* playButton() const { return playButton_; }
    QPushButton* exportButton() const { return exportButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QPushButton* recordButton() const { return recordButton_; }
    ElidedLabel* statusLabel() const { return statusLabel_; }

private:
    std::optional<std::string> selectedWorkflowName() const;
    void fillList(const WorkflowLibraryNames::Names& names, const std::optional<std::string>& wanted);
    // The field's name, or the request to enter one (red, focus to the field) and none.
    std::optional<std::string> currentName();
    void pathPicked(int index);
    void playTapped();
    void exportTapped();
    void deleteTapped();
    void recordTapped();

    QComboBox* pathsPopup_;
    QLineEdit* nameField_;
    QPushButton* playButton_;
    QPushButton* exportButton_;
    QPushButton* deleteButton_;
    QPushButton* recordButton_;
    ElidedLabel* statusLabel_;
    bool playing_ = false;
    WorkflowLibraryNames names_;
};

}  // namespace tessaray
