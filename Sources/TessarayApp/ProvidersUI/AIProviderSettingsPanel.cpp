/*
 * Builds the provider editor and connects its widgets to a presenter that holds the decisions.
 * Input travels as a form snapshot: form() reads the widgets, the presenter judges or changes the
 * snapshot, and fill() and showStatus() bring the answer back. A connection test runs as a
 * detached coroutine, tied to the panel by a guarded pointer, a generation number and a stop
 * source, so a late result cannot reach a closed panel or a newer test. Saving and cancelling end
 * in callbacks set by the owner.
 */
#include "TessarayApp/ProvidersUI/AIProviderSettingsPanel.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Panels/PanelLook.h"
#include "TessarayApp/Providers/AIReasoningEffort.h"

#include <QCompleter>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessaray {

namespace {


// With no row selected the current data is an invalid QVariant, which the type check turns into an
// empty optional instead of an empty string.
std::optional<std::string> valueOf(const QComboBox* popup) {
    const QVariant data = popup->currentData();
    if (data.typeId() != QMetaType::QString) return std::nullopt;
    return data.toString().toStdString();
}

// An absent value, or one that matches no row, leaves the present selection alone.
void selectValue(QComboBox* popup, const std::optional<std::string>& value) {
    if (!value) return;
    const int index = popup->findData(QString::fromStdString(*value));
    if (index >= 0) popup->setCurrentIndex(index);
}

QColor colorOf(AIProviderStatus::Tone tone) {
    switch (tone) {
    case AIProviderStatus::Tone::failure: return Colors::systemRed();
    case AIProviderStatus::Tone::success: return Colors::systemGreen();
    case AIProviderStatus::Tone::secondary: break;
    }
    return Colors::secondaryLabel();
}

OverlayCard::Metrics editorMetrics() {
    OverlayCard::Metrics metrics = PanelLook::cardMetrics(520, 0.45);
    metrics.height = OverlayCard::Extent{480};
    metrics.margin = 16;
    return metrics;
}

}  // namespace

// The presenter is built from the dependencies_ member, as the parameter has been moved from by
// then; the member therefore has to be initialised before the presenter. The view must exist
// before fill() writes to it, and the credential state is loaded last because its outcome goes to
// the status label or the token placeholder.
AIProviderSettingsPanel::AIProviderSettingsPanel(QWidget* host, Dependencies dependencies)
    : OverlayCard(host, editorMetrics()), dependencies_(std::move(dependencies)),
      presenter_(dependencies_.store, dependencies_.profile) {
    if (!dependencies_.connectionTest) {
        dependencies_.connectionTest = [](AIProviderProfile profile, std::optional<std::string> token) {
            return AIProviderConnectionTester::test(std::move(profile), std::move(token));
        };
    }
    buildView();
    fill(presenter_.initialForm());
    if (const auto failure = presenter_.loadCredentialState()) {
        showStatus(*failure);
    } else {
        updateTokenPlaceholder();
    }
}

// Tells a running test to stop. Its coroutine may still finish later, but finds its pointer to the
// panel null and shows nothing.
AIProviderSettingsPanel::~AIProviderSettingsPanel() { testStop_.request_stop(); }

// The controls are created without a parent; adding one to the row's layout makes the row its
// parent, and so its owner.
QWidget* AIProviderSettingsPanel::labeled(const QString& caption, QWidget* control) {
    auto* row = new QWidget;
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(PanelLook::label(caption, PanelLook::font(11.5, QFont::DemiBold), Colors::secondaryLabel(),
                                       Qt::AlignLeft | Qt::AlignVCenter, 1, row));
    column->addWidget(control);
    return row;
}

void AIProviderSettingsPanel::buildView() {
    card()->setCornerRadius(18);
    // A click outside takes the same path as the Cancel button, so a running test is stopped there
    // too.
    onOutsideClick = [this] { cancelClicked(); };

    auto* scroll = new QScrollArea(card());
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* document = new QWidget;
    document->setAutoFillBackground(false);
    scroll->setWidget(document);
    auto* cardColumn = new QVBoxLayout(card());
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->addWidget(scroll);

    auto* title = PanelLook::label(QStringLiteral("AI Provider"), PanelLook::font(18, QFont::DemiBold), Colors::label(),
                                   Qt::AlignHCenter | Qt::AlignVCenter, 1, document);
    auto* subtitle = PanelLook::label(
        QStringLiteral("Connect a local model or another compatible API. Tokens are stored in the desktop keyring (Secret Service)."),
        PanelLook::font(11.5, QFont::Normal), Colors::secondaryLabel(), Qt::AlignHCenter | Qt::AlignTop, 0, document);

    presetPopup_ = new QComboBox;
    // Each row shows the preset's name but carries its raw value as item data, which valueOf() and
    // selectValue() work with. The visible text can change without touching the stored value.
    for (const AIProviderPreset preset : AIProviderPresetValues::allCases())
        presetPopup_->addItem(QString::fromStdString(AIProviderPresetValues::defaultName(preset)), QString::fromStdString(AIProviderPresetValues::rawValue(preset)));
    nameField_ = new QLineEdit;
    nameField_->setPlaceholderText(QStringLiteral("My provider"));
    baseURLField_ = new QLineEdit;
    baseURLField_->setPlaceholderText(QStringLiteral("https://api.example.com/v1"));
    baseURLField_->setToolTip(QStringLiteral("API base URL. Do not paste a /chat/completions endpoint."));
    modelCombo_ = new QComboBox;
    // This has to come before the completer and line edit are used: both are null while a combo
    // box is not editable.
    modelCombo_->setEditable(true);
    // Keeps Enter from adding the typed text to the list, which is left to hold the models a
    // connection test returned.
    modelCombo_->setInsertPolicy(QComboBox::NoInsert);
    modelCombo_->setMaxVisibleItems(10);
    modelCombo_->completer()->setCompletionMode(QCompleter::InlineCompletion);
    modelCombo_->lineEdit()->setPlaceholderText(QStringLiteral("Select or enter a chat/tool-capable model"));
    reasoningPopup_ = new QComboBox;
    for (const auto& [effort, title] : std::initializer_list<std::pair<AIReasoningEffort, const char*>>{
             {AIReasoningEffort::providerDefault, "Provider default"},
             {AIReasoningEffort::none, "None (fastest)"},
             {AIReasoningEffort::low, "Low"},
             {AIReasoningEffort::medium, "Medium"},
             {AIReasoningEffort::high, "High"}})
        reasoningPopup_->addItem(QString::fromUtf8(title), QString::fromStdString(AIReasoningEffortValues::rawValue(effort)));
    reasoningHelpLabel_ = PanelLook::label({}, PanelLook::font(10.5, QFont::Normal), Colors::secondaryLabel(),
                                           Qt::AlignLeft | Qt::AlignTop, 3, document);
    auto* reasoning = new QWidget;
    auto* reasoningColumn = new QVBoxLayout(reasoning);
    reasoningColumn->setContentsMargins(0, 0, 0, 0);
    reasoningColumn->setSpacing(3);
    reasoningColumn->addWidget(reasoningPopup_);
    reasoningColumn->addWidget(reasoningHelpLabel_);

    tokenField_ = new QLineEdit;
    tokenField_->setEchoMode(QLineEdit::Password);
    tokenField_->setPlaceholderText(QStringLiteral("Optional API token"));
    tokenField_->setToolTip(QStringLiteral("Stored in the desktop keyring (Secret Service), never in provider settings."));
    removeTokenButton_ = new QPushButton(QStringLiteral("Remove"));
    removeTokenButton_->setToolTip(QStringLiteral("Remove the saved token when this profile is saved."));
    auto* token = new QWidget;
    auto* tokenRow = new QHBoxLayout(token);
    tokenRow->setContentsMargins(0, 0, 0, 0);
    tokenRow->setSpacing(8);
    tokenRow->addWidget(tokenField_, 1);
    tokenRow->addWidget(removeTokenButton_);

    screenshotsCheck_ = new QCheckBox(QStringLiteral("Allow sending phone screenshots to this provider"));
    screenshotsCheck_->setToolTip(QStringLiteral("When off, this provider must never receive captured iPhone frames."));
    // The switch covers pictures only; the recognised text goes with every step.
    auto* screenTextHint = PanelLook::label(
        QStringLiteral("Even with screenshots off, every step sends up to 48 rows of text recognised on the screen, which "
                       "can hold messages and one-time codes."),
        PanelLook::font(10.5, QFont::Normal), Colors::secondaryLabel(), Qt::AlignLeft | Qt::AlignTop, 0, document);

    auto* formColumn = new QVBoxLayout;
    formColumn->setSpacing(11);
    formColumn->addWidget(labeled(QStringLiteral("Provider type"), presetPopup_));
    formColumn->addWidget(labeled(QStringLiteral("Display name"), nameField_));
    formColumn->addWidget(labeled(QStringLiteral("API base URL"), baseURLField_));
    formColumn->addWidget(labeled(QStringLiteral("Model"), modelCombo_));
    formColumn->addWidget(labeled(QStringLiteral("Chat reasoning"), reasoning));
    formColumn->addWidget(labeled(QStringLiteral("API token"), token));
    formColumn->addWidget(screenshotsCheck_);
    formColumn->addWidget(screenTextHint);

    statusLabel_ = PanelLook::label({}, PanelLook::font(11.5, QFont::Medium), Colors::secondaryLabel(),
                                    Qt::AlignLeft | Qt::AlignTop, 3, document);
    // Keeps room for the status while its text is empty.
    statusLabel_->setMinimumHeight(17);

    testButton_ = new QPushButton(QStringLiteral("Test Connection"));
    progress_ = new Spinner;
    progress_->setFixedSize(16, 16);
    progress_->hide();
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"));
    saveButton_ = new QPushButton(QStringLiteral("Save"));
    setCancelButton(cancelButton_);
    setDefaultButton(saveButton_);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(9);
    bottom->addWidget(testButton_);
    bottom->addWidget(progress_);
    bottom->addStretch(1);
    bottom->addLayout(PanelLook::buttonRow({cancelButton_, saveButton_}));
    // The button row was added last, so it is the final item of the layout. Inserting anything
    // after it would make this line reach for the wrong item.
    bottom->itemAt(bottom->count() - 1)->layout()->setSpacing(8);

    auto* column = new QVBoxLayout(document);
    column->setContentsMargins(30, 20, 30, 18);
    column->setSpacing(0);
    column->addWidget(title);
    column->addSpacing(5);
    column->addWidget(subtitle);
    column->addSpacing(16);
    column->addLayout(formColumn);
    column->addSpacing(11);
    column->addWidget(statusLabel_);
    column->addSpacing(13);
    column->addLayout(bottom);
    column->addStretch(1);

    // The signals are connected once all widgets exist. Adding the first row to an empty combo box
    // selects it and emits currentIndexChanged; connected earlier, the handlers would call form()
    // on fields that had not been created yet.
    connect(presetPopup_, &QComboBox::currentIndexChanged, this, [this] { presetChanged(); });
    connect(reasoningPopup_, &QComboBox::currentIndexChanged, this, [this] { updateReasoningHelp(); });
    // textEdited is emitted for the user's typing but not for setText() or clear(), so filling the
    // form or emptying the token field from code does not reach the presenter as an edit.
    connect(tokenField_, &QLineEdit::textEdited, this, [this] {
        presenter_.tokenEdited();
        updateTokenPlaceholder();
    });
    connect(baseURLField_, &QLineEdit::textEdited, this, [this] {
        updateTokenPlaceholder();
        if (const auto status = presenter_.baseURLEdited(form())) showStatus(*status);
    });
    connect(removeTokenButton_, &QPushButton::clicked, this, [this] { removeTokenClicked(); });
    connect(testButton_, &QPushButton::clicked, this, [this] { testConnectionClicked(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelClicked(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveClicked(); });
}

// Takes the texts just as typed, without trimming or checking them. A popup without a selection
// gives an empty optional.
AIProviderForm AIProviderSettingsPanel::form() const {
    AIProviderForm form;
    form.preset = valueOf(presetPopup_);
    form.name = nameField_->text().toStdString();
    form.baseURL = baseURLField_->text().toStdString();
    form.model = modelCombo_->currentText().toStdString();
    form.reasoningEffort = valueOf(reasoningPopup_);
    form.token = tokenField_->text().toStdString();
    form.allowsScreenshots = screenshotsCheck_->isChecked();
    return form;
}

// Writes a form into the widgets, except for the token: that field keeps what it holds, and
// callers that want it empty clear it themselves.
void AIProviderSettingsPanel::fill(const AIProviderForm& form) {
    {
        // Filling the form is not the user's preset change.
        const QSignalBlocker blocker(presetPopup_);
        selectValue(presetPopup_, form.preset);
    }
    nameField_->setText(QString::fromStdString(form.name));
    baseURLField_->setText(QString::fromStdString(form.baseURL));
    modelCombo_->setEditText(QString::fromStdString(form.model));
    selectValue(reasoningPopup_, form.reasoningEffort);
    screenshotsCheck_->setChecked(form.allowsScreenshots);
    // Needed although the popup has its own signal: that is not emitted when the selected row
    // stays the same, and when it is, the screenshots box has not been set yet.
    updateReasoningHelp();
}

void AIProviderSettingsPanel::showStatus(const AIProviderStatus& status) {
    status_ = status;
    statusLabel_->setText(QString::fromStdString(status.text));
    statusLabel_->setTextColor(colorOf(status.tone));
}

// The presenter changes the form copy in place and returns a status if there is something to
// apply; without one the widgets stay as they are.
void AIProviderSettingsPanel::presetChanged() {
    AIProviderForm edited = form();
    const auto status = presenter_.presetChanged(edited);
    if (!status) return;
    // Clearing drops the listed models and the edit text as well. The model is not lost, since
    // fill() writes it back from the form read beforehand.
    modelCombo_->clear();
    fill(edited);
    updateTokenPlaceholder();
    showStatus(*status);
}

// Both the placeholder and the Remove button depend on the presenter's token state, so call this
// after any step that changes it.
void AIProviderSettingsPanel::updateTokenPlaceholder() {
    tokenField_->setPlaceholderText(QString::fromStdString(presenter_.tokenPlaceholder(form())));
    removeTokenButton_->setVisible(presenter_.hasStoredToken());
}

void AIProviderSettingsPanel::updateReasoningHelp() {
    const QString help = QString::fromStdString(AIProviderSettingsPresenter::reasoningHelp(form()));
    reasoningHelpLabel_->setText(help);
    reasoningPopup_->setToolTip(help);
}

// Locks the inputs while a test runs, so the form cannot change or be saved under it. Cancel is
// left out of the list on purpose to keep a way to stop the test.
void AIProviderSettingsPanel::setTesting(bool testing) {
    testing_ = testing;
    for (QWidget* control : std::initializer_list<QWidget*>{testButton_, saveButton_, presetPopup_, nameField_, baseURLField_,
                                                             modelCombo_, reasoningPopup_, tokenField_, removeTokenButton_,
                                                             screenshotsCheck_})
        control->setEnabled(!testing);
    progress_->setVisible(testing);
    if (testing) {
        progress_->start();
    } else {
        progress_->stop();
    }
}

// Makes any running test stale. The first test runs as generation 1; cancelling raises the counter
// to 2, so a result that still arrives with 1 is dropped even if the test ignored the stop
// request. The fresh stop source is needed because a stopped one stays stopped and would end the
// next test at once.
void AIProviderSettingsPanel::cancelTest() {
    ++testGeneration_;
    testStop_.request_stop();
    testStop_ = std::stop_source();
}

void AIProviderSettingsPanel::testConnectionClicked() {
    cancelTest();
    const AIProviderForm current = form();
    AIProviderProfile draft;
    std::optional<std::string> token;
    // The draft comes first because the token lookup takes it. If either step fails, the error is
    // shown and the handler leaves before the controls are locked.
    try {
        draft = presenter_.draftProfile(current);
        token = presenter_.tokenForConnectionTest(draft, current);
    } catch (const AIProviderProfileError& error) {
        showStatus({error.description(), AIProviderStatus::Tone::failure});
        return;
    } catch (const AIProviderCredentialError& error) {
        showStatus({error.description(), AIProviderStatus::Tone::failure});
        return;
    }
    // Locked before the task is spawned, so that the unlocking in finishConnectionTest() comes
    // later even if the test ends at once.
    setTesting(true);
    showStatus({"Connecting…"});
    Executor& executor = dependencies_.mainExecutor ? *dependencies_.mainExecutor : MainExecutor::get();
    spawnDetached(executor,
                  runConnectionTest(QPointer<AIProviderSettingsPanel>(this), testGeneration_, dependencies_.connectionTest,
                                    std::move(draft), std::move(token)),
                  testStop_.get_token(), {});
}

// Static, with its arguments taken by value, because the panel may be destroyed while the test is
// awaited. The coroutine frame owns the test function, which keeps a callable's captures alive
// until the probe has ended. It must resume on the main executor, as it goes on to touch widgets.
Task<> AIProviderSettingsPanel::runConnectionTest(QPointer<AIProviderSettingsPanel> panel, std::uint64_t generation,
                                                  ConnectionTest test, AIProviderProfile profile,
                                                  std::optional<std::string> token) {
    auto probe = test(std::move(profile), std::move(token));
    const AIProviderConnectionTestResult result = co_await std::move(probe);
    // A test that was cancelled or replaced meanwhile shows nothing.
    if (panel && panel->testGeneration_ == generation) panel->finishConnectionTest(result);
}

// Runs for the current generation and unlocks the controls first, whichever way the test ended. A
// failure, or a success without models, leaves the model list as it was.
void AIProviderSettingsPanel::finishConnectionTest(const AIProviderConnectionTestResult& result) {
    setTesting(false);
    if (!result.succeeded) {
        showStatus({result.message, AIProviderStatus::Tone::failure});
        return;
    }
    showStatus({result.message, AIProviderStatus::Tone::success});
    if (result.models.empty()) return;
    // Saved because the refill disturbs it: clear() empties the edit text and the first added item
    // becomes current. With "my-model" typed and a list of "a" and "b", the field would show "a";
    // index -1 and setEditText() bring "my-model" back.
    const QString typed = modelCombo_->currentText();
    modelCombo_->clear();
    for (const auto& model : result.models) modelCombo_->addItem(QString::fromStdString(model));
    modelCombo_->setCurrentIndex(-1);
    modelCombo_->setEditText(typed);
    // With a blank model field the plain success text is replaced by one that adds the hint about
    // the missing model.
    if (typed.trimmed().isEmpty()) showStatus({result.message + ". " + AIProviderSettingsPresenter::noModelMessage});
}

void AIProviderSettingsPanel::saveClicked() {
    const AIProviderForm current = form();
    // The presenter calls this when it needs the user's consent. Result 0 counts as yes; without
    // an alert service the answer is no.
    const auto outcome = presenter_.save(current, [this](const Alert& alert) {
        return dependencies_.alerts && dependencies_.alerts->run(alert) == 0;
    });
    // Stored and saved are separate outcomes: the first empties the token field, the second
    // refreshes the placeholder and notifies the owner.
    if (outcome.stored) tokenField_->clear();
    if (outcome.saved) updateTokenPlaceholder();
    if (outcome.status) showStatus(*outcome.status);
    if (outcome.saved) {
        // Comes last because the owner may close the panel from here. Calling a copy keeps the
        // handler alive even if onSave is replaced or destroyed while it runs.
        if (const auto callback = onSave) callback(*outcome.saved);
    }
}

// The placeholder is refreshed after removeToken(), since it reflects the presenter's new state,
// and the status is shown last.
void AIProviderSettingsPanel::removeTokenClicked() {
    tokenField_->clear();
    const AIProviderStatus status = presenter_.removeToken();
    updateTokenPlaceholder();
    showStatus(status);
}

void AIProviderSettingsPanel::cancelClicked() {
    cancelTest();
    // A cancelled test no longer gets to finishConnectionTest(), so the controls have to be
    // unlocked here; the panel stays usable if no onCancel is set.
    setTesting(false);
    if (const auto callback = onCancel) callback();
}

}  // namespace tessaray
