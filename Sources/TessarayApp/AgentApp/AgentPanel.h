#pragma once

#include "Platform/Desktop/Beeper.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/AgentApp/AgentPanelSnapshot.h"

#include <QColor>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tessaray {

class ElidedLabel;
class MaterialView;
class Spinner;

// Where the user gives the phone agent a goal and a step budget and follows the run. It knows
// nothing of the agent: it reports the user's actions through its callbacks and shows what its
// snapshot provider returns, polling it every 0.35 s while it is visible and its host has made
// it active, with at most one request in flight. Main thread.
class AgentPanel final : public QWidget {
    Q_OBJECT

public:
    static constexpr std::int64_t defaultSteps = 12;
    static constexpr std::chrono::milliseconds pollInterval{350};

    // `main` runs the polls and the snapshot requests; `beeper` may be null.
    AgentPanel(Executor& main, Beeper* beeper, QWidget* parent = nullptr);
    ~AgentPanel() override;

    std::function<void()> onClose;
    std::function<void(const std::string& goal, std::int64_t steps)> onRun;
    std::function<void()> onStop;
    std::function<void()> onConfigure;
    std::function<Task<AgentPanelSnapshot>()> snapshotProvider;

    // No title, subtitle or close button, the sidebar's material; there is no way back.
    void useEmbeddedPresentation();
    void setPresentationActive(bool active);
    // The status line, as the controller's refusals set it until the next snapshot.
    void setStatus(const QString& text, const QColor& color);

    // The step field as written: empty, or not a whole decimal number with an optional sign in
    // the 64-bit range, gives 12; the result is clamped into 1...32.
    static std::int64_t stepCount(const QString& text);

    void runClicked();
    void stopClicked();
    void configureClicked();
    void closeClicked();

    bool isPolling() const { return polling_; }
    bool isRunActive() const { return isRunActive_; }
    bool isEmbedded() const { return embedded_; }
    QLineEdit* goalField() const { return goalField_; }
    QLineEdit* stepsField() const { return stepsField_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QPlainTextEdit* logView() const { return logView_; }
    QPushButton* runButton() const { return runButton_; }
    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    ElidedLabel* providerLabel() const { return providerLabel_; }
    ElidedLabel* modeLabel() const { return modeLabel_; }
    Spinner* progress() const { return progress_; }
    QWidget* card() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updatePolling();
    void schedulePoll();
    void refresh();
    void apply(const AgentPanelSnapshot& snapshot);
    void layoutCard();
    // The goal row for a card of `cardWidth` (absent: the card's width now): the step count beside
    // the goal where the goal's placeholder still shows whole, below it otherwise.
    void fitGoalRow(std::optional<int> cardWidth = std::nullopt);
    void beep();

    Executor& main_;
    Beeper* beeper_;
    MaterialView* effect_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    ElidedLabel* subtitleLabel_ = nullptr;
    QBoxLayout* contentStack_ = nullptr;
    QBoxLayout* goalRow_ = nullptr;
    QLineEdit* goalField_ = nullptr;
    QLineEdit* stepsField_ = nullptr;
    ElidedLabel* providerLabel_ = nullptr;
    ElidedLabel* modeLabel_ = nullptr;
    ElidedLabel* visionLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    Spinner* progress_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    QPushButton* runButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;

    bool embedded_ = false;
    bool presentationActive_ = true;
    bool polling_ = false;
    Cancellable pollTimer_;
    bool pollInFlight_ = false;
    bool isRunActive_ = false;
};

}  // namespace tessaray
