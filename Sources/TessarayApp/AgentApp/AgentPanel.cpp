/*
 * Builds the agent's card and keeps it in step with the run by polling. While the panel is visible
 * and its presentation active, a timer asks the snapshot provider for the current state, and
 * apply() writes the answer to the labels, buttons and log. User input goes out through callbacks,
 * each skipped when unset; running or stopping also asks for a snapshot at once. The card is
 * either centred in a dimmed overlay or, once embedded, fills the widget. Deferred work holds the
 * panel through a QPointer and checks it, since the panel may be deleted first.
 */
#include "TessarayApp/AgentApp/AgentPanel.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"
#include "TessarayApp/Chrome/Spinner.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

namespace tessaray {

namespace {

// The card's greatest width in the overlay; layoutCard() makes it narrower when the panel has less
// room.
constexpr int cardWidth = 390;
constexpr std::size_t actionLines = 80;
constexpr std::size_t logLines = 20;


QFont systemFont(qreal size, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

QFont monospaced(qreal size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(size);
    return font;
}

ElidedLabel* lineLabel(const QString& value, qreal size, QFont::Weight weight, const QColor& color,
                       ElidedLabel::Elision elision, QWidget* parent) {
    auto* label = new ElidedLabel(value, parent);
    label->setFont(systemFont(size, weight));
    label->setTextColor(color);
    label->setElision(elision);
    // The sidebar is narrow: long provider names and modes wrap rather than lose their middle.
    label->setMaximumLines(0);
    return label;
}

void setColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// A run's state in words: "max_steps_reached" reads "max steps reached".
QString readableState(const std::string& state) { return QString::fromStdString(state).replace(QLatin1Char('_'), QLatin1Char(' ')); }

// The last `count` lines, oldest first, one per line.
QString tail(const std::vector<std::string>& lines, std::size_t count) {
    // The min() keeps the start inside the vector: 100 lines with a count of 80 start at index 20,
    // and 5 lines with a count of 20 start at index 0.
    QStringList kept;
    for (auto line = lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())); line != lines.end(); ++line)
        kept.push_back(QString::fromStdString(*line));
    return kept.join(QLatin1Char('\n'));
}

}  // namespace

// The texts set here for the provider, mode, vision and status lines stand only until the first
// snapshot is applied. The widgets are children of the card, so they move with it and are deleted
// with it.
AgentPanel::AgentPanel(Executor& main, Beeper* beeper, QWidget* parent) : QWidget(parent), main_(main), beeper_(beeper) {
    effect_ = new MaterialView(Material::hudWindow, this);
    effect_->setCornerRadius(18);

    titleLabel_ = new QLabel(QStringLiteral("iPhone Agent"), effect_);
    titleLabel_->setFont(systemFont(18, QFont::DemiBold));
    titleLabel_->setAlignment(Qt::AlignHCenter);
    subtitleLabel_ = new ElidedLabel(
        QStringLiteral("Describe one goal. Tessaray observes, validates, and executes bounded actions locally."), effect_);
    subtitleLabel_->setMaximumLines(0);
    subtitleLabel_->setFont(systemFont(11));
    subtitleLabel_->setTextColor(Colors::secondaryLabel());
    subtitleLabel_->setAlignment(Qt::AlignHCenter);

    goalField_ = new QLineEdit(effect_);
    goalField_->setPlaceholderText(QStringLiteral("For example: Open Settings"));
    goalField_->setFont(systemFont(13));
    connect(goalField_, &QLineEdit::returnPressed, this, &AgentPanel::runClicked);
    stepsField_ = new QLineEdit(QStringLiteral("12"), effect_);
    stepsField_->setAlignment(Qt::AlignRight);
    stepsField_->setFont(monospaced(12));
    stepsField_->setToolTip(QStringLiteral("Maximum observe/act iterations (1\u201332)"));
    stepsField_->setFixedWidth(42);
    // A plain QBoxLayout, because fitGoalRow() turns it from a row into a column when the card is
    // narrow.
    goalRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
    goalRow_->setSpacing(8);
    goalRow_->addWidget(goalField_, 1);
    goalRow_->addWidget(stepsField_, 0, Qt::AlignRight);

    providerLabel_ = lineLabel(QStringLiteral("Provider: \u2014"), 11, QFont::Medium, Colors::secondaryLabel(),
                               ElidedLabel::Elision::middle, effect_);
    auto* providerButton = new QPushButton(QStringLiteral("Provider\u2026"), effect_);
    providerButton->setFont(systemFont(11));
    connect(providerButton, &QPushButton::clicked, this, &AgentPanel::configureClicked);
    auto* providerRow = new QHBoxLayout;
    providerRow->setSpacing(8);
    providerRow->addWidget(providerLabel_, 1);
    providerRow->addWidget(providerButton);

    modeLabel_ = lineLabel(QStringLiteral("Checkpoint plans \u00B7 up to 3 safe actions"), 10.5, QFont::Medium,
                           Colors::blueText(), ElidedLabel::Elision::tail, effect_);
    visionLabel_ = lineLabel(QStringLiteral("Trusted app state + local OCR \u00B7 lowest latency"), 10.5, QFont::Normal,
                             Colors::secondaryLabel(), ElidedLabel::Elision::tail, effect_);
    auto* modeLines = new QVBoxLayout;
    modeLines->setSpacing(2);
    modeLines->addWidget(modeLabel_);
    modeLines->addWidget(visionLabel_);

    progress_ = new Spinner(effect_);
    progress_->setFixedSize(16, 16);
    progress_->hide();
    statusLabel_ = new QLabel(QStringLiteral("Idle"), effect_);
    statusLabel_->setFont(systemFont(11, QFont::Medium));
    statusLabel_->setWordWrap(true);
    setColor(statusLabel_, Colors::label());
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(7);
    statusRow->addWidget(progress_);
    statusRow->addWidget(statusLabel_, 1);

    logView_ = new QPlainTextEdit(effect_);
    logView_->setReadOnly(true);
    logView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    logView_->setFont(monospaced(10));
    logView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    logView_->setMinimumHeight(60);
    logView_->setFixedHeight(150);
    QPalette logPalette = logView_->palette();
    logPalette.setColor(QPalette::Text, Colors::white(0.82));
    logPalette.setColor(QPalette::Base, Qt::transparent);
    logView_->setPalette(logPalette);
    logView_->document()->setDocumentMargin(6);

    closeButton_ = new QPushButton(QStringLiteral("Close"), effect_);
    connect(closeButton_, &QPushButton::clicked, this, &AgentPanel::closeClicked);
    stopButton_ = new QPushButton(QStringLiteral("Stop"), effect_);
    // Nothing can be stopped yet; runClicked() enables the button, and from then on each snapshot
    // decides.
    stopButton_->setEnabled(false);
    connect(stopButton_, &QPushButton::clicked, this, &AgentPanel::stopClicked);
    runButton_ = new QPushButton(QStringLiteral("Run"), effect_);
    runButton_->setDefault(true);
    connect(runButton_, &QPushButton::clicked, this, &AgentPanel::runClicked);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(9);
    buttons->addStretch(1);
    buttons->addWidget(closeButton_);
    buttons->addWidget(stopButton_);
    buttons->addWidget(runButton_);
    buttons->addStretch(1);

    contentStack_ = new QVBoxLayout(effect_);
    // fitGoalRow() subtracts these side margins from the card's width, reading them back from the
    // layout, so they can be changed here alone.
    contentStack_->setContentsMargins(20, 18, 20, 18);
    contentStack_->setSpacing(12);
    contentStack_->addWidget(titleLabel_);
    contentStack_->addWidget(subtitleLabel_);
    contentStack_->addLayout(goalRow_);
    contentStack_->addLayout(providerRow);
    contentStack_->addLayout(modeLines);
    contentStack_->addLayout(statusRow);
    contentStack_->addWidget(logView_);
    contentStack_->addLayout(buttons);
}

AgentPanel::~AgentPanel() { pollTimer_.cancel(); }

QWidget* AgentPanel::card() const { return effect_; }

// There is no way back to the overlay. Setting the flag also stops the dimming in paintEvent() and
// the click beside the card that closes the panel, and with the Close button hidden the panel no
// longer asks to be closed.
void AgentPanel::useEmbeddedPresentation() {
    embedded_ = true;
    effect_->setMaterial(Material::sidebar);
    effect_->setCornerRadius(10);
    titleLabel_->hide();
    subtitleLabel_->hide();
    closeButton_->hide();
    contentStack_->setSpacing(8);
    layoutCard();
    update();
}

// Polling needs both this flag and a visible widget, so a shown panel can be kept quiet by its
// host.
void AgentPanel::setPresentationActive(bool active) {
    presentationActive_ = active;
    updatePolling();
}

void AgentPanel::setStatus(const QString& value, const QColor& color) {
    statusLabel_->setText(value);
    setColor(statusLabel_, color);
}

// Reads the whole text as one decimal number and clamps it to 1 through 32. "+5" gives 5, "40"
// gives 32 and "-3" gives 1. Empty text, "+-5", "7x", " 7" with its leading space, or a number too
// large for 64 bits gives the default: an overflow is a parse error, not a big value to clamp.
std::int64_t AgentPanel::stepCount(const QString& value) {
    const std::string digits = value.toStdString();
    std::string_view number = digits;
    // from_chars takes a minus but not a plus.
    const bool plus = number.starts_with('+');
    if (plus) number.remove_prefix(1);
    if (number.empty() || (plus && number.starts_with('-'))) return defaultSteps;
    std::int64_t steps = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), steps);
    if (error != std::errc() || end != number.data() + number.size()) steps = defaultSteps;
    return std::clamp<std::int64_t>(steps, 1, 32);
}

void AgentPanel::runClicked() {
    const QString goal = goalField_->text().trimmed();
    if (goal.isEmpty()) {
        beep();
        statusLabel_->setText(QStringLiteral("Enter a goal first"));
        return;
    }
    const std::int64_t steps = stepCount(stepsField_->text());
    // Written back so that the user sees the count in use after the default or the clamp was
    // applied.
    stepsField_->setText(QString::number(steps));
    // Set before the callback and ahead of any snapshot, so that closeClicked() already refuses
    // while the run is starting.
    isRunActive_ = true;
    runButton_->setEnabled(false);
    stopButton_->setEnabled(true);
    if (onRun) onRun(goal.toStdString(), steps);
    refresh();
}

void AgentPanel::stopClicked() {
    if (onStop) onStop();
    // The run is not marked as ended here: the buttons and the active flag change only when a
    // snapshot reports that it has stopped.
    refresh();
}

void AgentPanel::configureClicked() {
    if (onConfigure) onConfigure();
}

void AgentPanel::closeClicked() {
    // Reached from the Close button and from a click beside the card, so both are refused during a
    // run. The message stays until the next snapshot rewrites the status line.
    if (isRunActive_) {
        beep();
        setStatus(QStringLiteral("Stop the active run before closing."), Colors::systemRed());
        return;
    }
    if (onClose) onClose();
}

void AgentPanel::beep() {
    if (beeper_) beeper_->beep();
}

void AgentPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updatePolling();
}

void AgentPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updatePolling();
}

// Brings the timer in line with visibility and the active flag. It may be called repeatedly, as
// the show and hide events and the host each do so without knowing of the others.
void AgentPanel::updatePolling() {
    if (!(isVisible() && presentationActive_)) {
        // Clearing the flag as well as the timer stops a tick that still gets to run, since the
        // tick checks it before doing anything.
        polling_ = false;
        pollTimer_.cancel();
        return;
    }
    // Posted instead of done here, so the focus moves after the current event; by then the panel
    // may be gone or hidden, hence the check. It stands before the early return below, so a
    // renewed activation brings the focus back to the goal even while polling goes on.
    main_.post([panel = QPointer<AgentPanel>(this)] {
        if (panel && panel->isVisible()) panel->goalField_->setFocus(Qt::OtherFocusReason);
    });
    // A second pass would start another chain of timers beside the running one.
    if (polling_) return;
    polling_ = true;
    // The first snapshot is asked for at once, so the panel does not show old values for a whole
    // interval.
    refresh();
    schedulePoll();
}

// Each timer fires once and arms the next, so a chain ends as soon as one tick finds polling off.
// The tick does not wait for its snapshot; refresh() skips its turn if the last one is still under
// way.
void AgentPanel::schedulePoll() {
    pollTimer_ = main_.postAfter(pollInterval, [panel = QPointer<AgentPanel>(this)] {
        if (!panel || !panel->polling_) return;
        panel->refresh();
        panel->schedulePoll();
    });
}

void AgentPanel::refresh() {
    if (pollInFlight_ || !snapshotProvider) return;
    // At most one request is out at a time, so a slow provider neither piles up requests nor
    // delivers an older snapshot after a newer one.
    pollInFlight_ = true;
    // The panel and the task are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, while captures live in the lambda object, which is gone after
    // this statement.
    spawnDetached(main_, [](QPointer<AgentPanel> panel, Task<AgentPanelSnapshot> request) -> Task<> {
        const AgentPanelSnapshot snapshot = co_await std::move(request);
        // The panel may have been deleted during the await, so it is checked before any member is
        // touched.
        if (!panel) co_return;
        panel->pollInFlight_ = false;
        panel->apply(snapshot);
    }(QPointer<AgentPanel>(this), snapshotProvider()));
}

// The snapshot has the last word: it overwrites the active flag and button states that
// runClicked() set in advance.
void AgentPanel::apply(const AgentPanelSnapshot& snapshot) {
    isRunActive_ = snapshot.running;
    providerLabel_->setText(QStringLiteral("Provider: ") + QString::fromStdString(snapshot.provider));
    modeLabel_->setText(QString::fromStdString(snapshot.mode));
    visionLabel_->setText(QString::fromStdString(snapshot.vision));
    const QString state = readableState(snapshot.state);
    // The colour is chosen by the raw state, not by the readable text, in which underscores have
    // become spaces.
    setStatus(snapshot.detail.empty() ? state : state + QStringLiteral(" \u00B7 ") + QString::fromStdString(snapshot.detail),
              snapshot.state == "failed" ? Colors::systemRed() : Colors::label());
    if (snapshot.running) {
        progress_->show();
        progress_->start();
    } else {
        progress_->stop();
        progress_->hide();
    }
    runButton_->setEnabled(!snapshot.running);
    // Goal and step count are locked during a run, so the fields keep showing what it was started
    // with.
    goalField_->setEnabled(!snapshot.running);
    stepsField_->setEnabled(!snapshot.running);
    stopButton_->setEnabled(snapshot.running);
    // The general log is shown only while there are no actions; the first action replaces it
    // entirely.
    const QString log = snapshot.actions.empty() ? tail(snapshot.logs, logLines) : tail(snapshot.actions, actionLines);
    // Rewritten only when it changed, so that the user's scroll position and selection stay.
    if (log != logView_->toPlainText()) {
        logView_->setPlainText(log);
        // New text replaces the whole document, so the view is moved to its end, where the newest
        // line is.
        logView_->verticalScrollBar()->setValue(logView_->verticalScrollBar()->maximum());
    }
}

void AgentPanel::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (embedded_) return;
    // The overlay dims whatever lies behind it.
    QPainter painter(this);
    painter.fillRect(rect(), Colors::black(0.48));
}

void AgentPanel::mousePressEvent(QMouseEvent* event) {
    // In the overlay a click beside the card closes the panel.
    if (!embedded_ && !effect_->geometry().contains(event->position().toPoint())) {
        event->accept();
        closeClicked();
        return;
    }
    QWidget::mousePressEvent(event);
}

void AgentPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutCard();
}

void AgentPanel::layoutCard() {
    if (embedded_) {
        // The geometry comes first, because fitGoalRow() without an argument reads the card's
        // current width.
        effect_->setGeometry(rect());
        fitGoalRow();
        return;
    }
    // Keeps 8 pixels free on each side: a panel 500 wide gives a card of 390 at x = 55, one 300
    // wide gives 284 at x = 8, and below 16 the width is 0 instead of negative.
    const int width = std::max(0, std::min(cardWidth, this->width() - 16));
    // Must come before the size hint is read, since a step count moved below the goal makes the
    // card taller. The width is passed in because the card does not have it yet.
    fitGoalRow(width);
    const int height = std::min(effect_->sizeHint().height(), std::max(0, this->height() - 16));
    effect_->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void AgentPanel::fitGoalRow(std::optional<int> cardWidth) {
    // A line edit's size hint is 17 "x" wide plus its frame and margins: the same with the
    // placeholder's width instead is what shows the placeholder whole.
    const QFontMetrics metrics(goalField_->font());
    const int placeholder = goalField_->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x')) +
                            metrics.horizontalAdvance(goalField_->placeholderText());
    const QMargins margins = contentStack_->contentsMargins();
    // At a card width of 390 with margins of 20 the room is 350. The step field takes 42 and the
    // spacing 8, so a goal field needing up to 300 stays in one row.
    const int room = cardWidth.value_or(effect_->width()) - margins.left() - margins.right();
    // Where the goal and the step count do not fit in one row, the count goes below the goal.
    const auto direction = placeholder + goalRow_->spacing() + stepsField_->width() <= room ? QBoxLayout::LeftToRight
                                                                                            : QBoxLayout::TopToBottom;
    if (goalRow_->direction() != direction) goalRow_->setDirection(direction);
}

}  // namespace tessaray
