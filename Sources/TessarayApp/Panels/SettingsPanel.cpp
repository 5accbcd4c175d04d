/*
 * Edits the stored settings through three pop-ups and a check box. The constructor fills the
 * pop-ups with raw values as item data and selects the current ones; the controls then hold the
 * user's choices without touching the store. doneClicked() turns the raw values back into
 * settings, stores them, brings the environment and the phone layout file into line, and then
 * calls onApply before onClose. Cancel and a click outside go straight to close(), so the choices
 * are dropped.
 */
#include "TessarayApp/Panels/SettingsPanel.h"

#include "ControlKit/PhoneLayoutFile.h"
#include "ControlKit/TessaraySettings.h"
#include "Support/Environment.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/QtText.h"
#include "TessarayApp/Panels/PanelLook.h"
#include "TessarayApp/Panels/PanelTexts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tessaray {

namespace {

// Text values are held as QString, the type doneClicked() checks for before it reads them.
QVariant raw(std::string_view value) { return QVariant(qtText(value)); }

// Builds a pop-up with one item per case, in array order. `rawOf` settles the type of the item
// data, which must match what doneClicked() expects: an int for frame rates, a QString for the
// other two.
template <typename Case, std::size_t count, typename Raw>
QComboBox* popupOf(const std::array<Case, count>& cases, Raw rawOf, QWidget* parent) {
    auto* popup = new QComboBox(parent);
    for (const Case value : cases) popup->addItem(qtText(TessaraySettings::title(value)), rawOf(value));
    return popup;
}

}  // namespace

SettingsPanel::SettingsPanel(QWidget* host) : OverlayCard(host, PanelLook::cardMetrics(380, 0.45)) {
    card()->setCornerRadius(18);
    onOutsideClick = [this] { close(); };

    auto* title = PanelLook::label(QStringLiteral("Settings"), PanelLook::font(18, QFont::DemiBold), Colors::label(),
                                   Qt::AlignHCenter | Qt::AlignVCenter, 1, card());

    fpsPopup_ = popupOf(TessaraySettings::allFrameRates,
                        [](TessaraySettings::FrameRate value) { return QVariant(TessaraySettings::rawValue(value)); }, card());
    kbPopup_ = popupOf(TessaraySettings::allKeyboardModes,
                       [](TessaraySettings::KeyboardMode value) { return raw(TessaraySettings::rawValue(value)); }, card());
    landPopup_ = popupOf(TessaraySettings::allLandscapeHomes,
                         [](TessaraySettings::LandscapeHome value) { return raw(TessaraySettings::rawValue(value)); }, card());
    touchesCheck_ = new QCheckBox(QStringLiteral("Show touches"), card());

    auto* rows = new QVBoxLayout;
    rows->setSpacing(14);
    rows->addWidget(labeled(QStringLiteral("Frame rate"), fpsPopup_), 0, Qt::AlignLeft);
    rows->addWidget(labeled(QStringLiteral("iPhone keyboard"), kbPopup_), 0, Qt::AlignLeft);
    layoutNote_ = PanelLook::label(qtText(PanelTexts::keyboardLayoutNote()), PanelLook::font(11, QFont::Normal),
                                   Colors::secondaryLabel(), Qt::AlignLeft | Qt::AlignTop, 0, card());
    // Added without an alignment so that the note fills the column and wraps there; an aligned
    // widget would be held to its size hint.
    rows->addWidget(layoutNote_);
    rows->addWidget(labeled(QStringLiteral("Landscape touch"), landPopup_), 0, Qt::AlignLeft);
    rows->addWidget(touchesCheck_, 0, Qt::AlignLeft);

    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), card());
    doneButton_ = new QPushButton(QStringLiteral("Done"), card());
    // Return presses Done and Escape Cancel, as in the other panels.
    setDefaultButton(doneButton_);
    setCancelButton(cancelButton_);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelClicked(); });
    connect(doneButton_, &QPushButton::clicked, this, [this] { doneClicked(); });
    auto* buttons = PanelLook::buttonRow({cancelButton_, doneButton_});

    auto* column = new QVBoxLayout(card());
    column->setContentsMargins(24, 20, 24, 18);
    column->setSpacing(0);
    column->addWidget(title);
    column->addSpacing(18);
    column->addLayout(rows);
    column->addSpacing(20);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);

    // The pop-ups must be filled before this point, since select() searches their items.
    select(fpsPopup_, QVariant(TessaraySettings::rawValue(TessaraySettings::frameRate())));
    select(kbPopup_, raw(TessaraySettings::rawValue(TessaraySettings::keyboardMode())));
    select(landPopup_, raw(TessaraySettings::rawValue(TessaraySettings::landscapeHome())));
    touchesCheck_->setChecked(TessaraySettings::showTouches());
}

// Puts a caption above a control. The control is created as a child of the card, and adding it to
// this layout makes `row` its parent. The fixed width gives the three pop-ups equal size.
QWidget* SettingsPanel::labeled(const QString& caption, QWidget* control) {
    auto* row = new QWidget(card());
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(PanelLook::label(caption, PanelLook::font(12, QFont::DemiBold), Colors::secondaryLabel(),
                                       Qt::AlignLeft | Qt::AlignVCenter, 1, row));
    control->setFixedWidth(220);
    column->addWidget(control);
    return row;
}

void SettingsPanel::select(QComboBox* popup, const QVariant& value) {
    for (int index = 0; index < popup->count(); ++index) {
        const QVariant item = popup->itemData(index);
        // QVariant can find a number equal to a text that spells it, such as 60 and "60", so the
        // types are compared first.
        if (item.typeId() == value.typeId() && item == value) {
            popup->setCurrentIndex(index);
            return;
        }
    }
}

void SettingsPanel::doneClicked() {
    namespace Settings = TessaraySettings;
    // An empty pop-up yields an invalid QVariant, which fails the type check, and a raw value that
    // matches no case yields no rate. Either way the stored setting stays as it was; the two
    // pop-ups below follow the same pattern.
    if (const QVariant fps = fpsPopup_->currentData(); fps.typeId() == QMetaType::Int) {
        if (const auto rate = Settings::frameRateFromRaw(fps.toInt())) Settings::setFrameRate(*rate);
    }
    if (const QVariant mode = kbPopup_->currentData(); mode.typeId() == QMetaType::QString) {
        if (const auto keyboard = Settings::keyboardModeFromRaw(mode.toString().toStdString())) Settings::setKeyboardMode(*keyboard);
    }
    if (const QVariant home = landPopup_->currentData(); home.typeId() == QMetaType::QString) {
        if (const auto landscape = Settings::landscapeHomeFromRaw(home.toString().toStdString()))
            Settings::setLandscapeHome(*landscape);
    }
    Settings::setShowTouches(touchesCheck_->isChecked());
    // The choices just stored win over whatever the application was started with.
    for (const char* name : {"TESSARAY_CAPTURE_FPS", "TESSARAY_KB_PHONE", "TESSARAY_LANDSCAPE", "TESSARAY_HID_ORIENT"})
        Environment::unset(name);
    // Comes after the setters, whose stored values it passes on, and after the loop above, which
    // could otherwise remove what it writes.
    Settings::applyToEnvironment();
    // A simulated phone that follows the application's layout hears of the change.
    PhoneLayoutFile::publish();
    // Copies: either callback may remove this panel.
    if (const auto apply = onApply) apply();
    close();
}

// Nothing needs undoing, because the controls are read only in doneClicked().
void SettingsPanel::cancelClicked() { close(); }

void SettingsPanel::close() {
    if (const auto callback = onClose) callback();
}

}  // namespace tessaray
