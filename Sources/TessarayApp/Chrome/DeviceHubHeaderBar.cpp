#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QEvent>
#include <QGridLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

namespace {

// The pill's height for the chrome's usual fonts; taller fonts make it as tall as its texts.
constexpr int pillHeight = 26;
// Above and below the pill's texts, and around the pill in the bar.
constexpr int pillTextInset = 3;
constexpr int barPillInset = 6;
constexpr int pillSideInset = 10;
constexpr int pillSpacing = 7;
constexpr int textSpacing = 6;
constexpr int lineSpacing = 1;
constexpr int statusDotSide = 8;
constexpr int deviceIconSide = 13;
// The window is decorated by the system here, so no window buttons sit inside the bar.
constexpr int pillLeading = 12;
// Below this the pill's texts are no longer worth the mode control's room.
constexpr int pillMinimumWidth = 150;
// The widest pill the modes give way to; a longer name is shortened beside them instead.
constexpr int pillWholeUpTo = 320;
constexpr int quickTrailing = 12;
constexpr int quickButtonWidth = 26;
constexpr int quickButtonHeight = 24;
constexpr int quickSpacing = 6;
// Beside a pill of two lines.
constexpr int compactQuickWidth = 22;
constexpr int compactQuickSpacing = 4;
constexpr int itemSpacing = 12;

}  // namespace

std::optional<DeviceHubMode> deviceHubModeFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<DeviceHubMode>(raw);
}

const std::vector<DeviceHubHeaderBar::QuickAction>& DeviceHubHeaderBar::quickActions() {
    static const std::vector<QuickAction> actions{
        {"open_web", "safari", "Open Local Web Studio"},
        {"screenshot", "camera.fill", "Take Screenshot (Ctrl+Shift+S)"},
        {"record", "record.circle", "Screen Record (Ctrl+Shift+R)"},
        {"settings", "gearshape.fill", "Settings (Ctrl+,)"},
    };
    return actions;
}

const std::vector<SegmentedControl::Segment>& DeviceHubHeaderBar::modeSegments() {
    static const std::vector<SegmentedControl::Segment> segments{
        {"Stage", "iphone"},
        {"Workflows", "arrow.triangle.2.circlepath"},
        {"AI Agent", "sparkles"},
        {"Monitor & API", "chart.bar.fill"},
    };
    return segments;
}

DeviceHubHeaderBar::DeviceHubHeaderBar(QWidget* parent)
    : QWidget(parent),
      effect_(new MaterialView(Material::titleBar, this)),
      borderLine_(new RoundedFillView(effect_)),
      devicePillView_(new RoundedFillView(effect_)),
      deviceIcon_(new SymbolImageView(devicePillView_)),
      statusDotView_(new RoundedFillView(devicePillView_)),
      deviceNameLabel_(new ElidedLabel(QStringLiteral("iPhone"), devicePillView_)),
      linkBadgeLabel_(new ElidedLabel(QStringLiteral("USB · 120 FPS"), devicePillView_)),
      latencyChipLabel_(new ElidedLabel(QStringLiteral("18ms"), devicePillView_)),
      modeSegmentControl_(new SegmentedControl(modeSegments(), effect_)),
      quickActionStack_(new QWidget(effect_)),
      quickActionRow_(new QHBoxLayout(quickActionStack_)),
      pillTexts_(new QGridLayout) {
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    borderLine_->setFill(Colors::white(0.12));
    borderLine_->setFixedHeight(1);

    devicePillView_->setFill(Colors::white(0.08));
    devicePillView_->setBorder(0.5, Colors::white(0.16));

    deviceIcon_->setSymbol(QStringLiteral("iphone.gen3"), 13, SymbolWeight::medium, Colors::label());
    deviceIcon_->setFixedSize(deviceIconSide, deviceIconSide);
    statusDotView_->setFixedSize(statusDotSide, statusDotSide);
    statusDotView_->setCornerRadius(4);
    statusDotView_->setFill(Colors::systemGreen());

    deviceNameLabel_->setFont(systemFont(12, QFont::Bold));
    deviceNameLabel_->setTextColor(Colors::label());
    linkBadgeLabel_->setFont(systemFont(10, QFont::DemiBold));
    linkBadgeLabel_->setTextColor(Colors::secondaryLabel());
    latencyChipLabel_->setFont(systemFont(10, QFont::Bold));
    latencyChipLabel_->setTextColor(Colors::blueText());
    // The name and the link give way first; the latency stays whole.
    latencyChipLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    pillTexts_->setHorizontalSpacing(textSpacing);
    pillTexts_->setVerticalSpacing(lineSpacing);
    auto* pillRow = new QHBoxLayout(devicePillView_);
    pillRow->setContentsMargins(pillSideInset, pillTextInset, pillSideInset, pillTextInset);
    pillRow->setSpacing(pillSpacing);
    pillRow->addWidget(statusDotView_, 0, Qt::AlignVCenter);
    pillRow->addWidget(deviceIcon_, 0, Qt::AlignVCenter);
    pillRow->addLayout(pillTexts_, 1);
    arrangePill(false);

    modeSegmentControl_->setSelectedSegment(0);
    // Both widths are known once, so that the layout never has to switch the segments to measure.
    modeSegmentControl_->setSymbolsOnly(true);
    symbolModesWidth_ = modeSegmentControl_->sizeHint().width();
    modeSegmentControl_->setSymbolsOnly(false);
    labelledModesWidth_ = modeSegmentControl_->sizeHint().width();
    modeSegmentControl_->onSelectionChanged = [this](int index) { modeChanged(index); };

    quickActionRow_->setContentsMargins(0, 0, 0, 0);
    quickActionRow_->setSpacing(quickSpacing);
    for (const auto& action : quickActions()) addQuickButton(action);

    // The row is placed by layoutRow(), which also runs when the pill's texts change size.
    effect_->installEventFilter(this);
}

void DeviceHubHeaderBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutRow();
}

bool DeviceHubHeaderBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == effect_ && event->type() == QEvent::LayoutRequest) layoutRow();
    return QWidget::eventFilter(watched, event);
}

// Pill, mode control and quick buttons in one row, each at least 12 points from the next, none
// past the bar. The quick buttons always keep their place; the pill's texts come next, then the
// modes. The pill takes one line where that leaves the modes at least their symbols beside it, and
// two lines (the name above the link and latency; without the phone symbol, beside narrower quick
// buttons, the bar growing to hold them) where one line does not fit at all or two let the modes
// show: so at the window's default width every control shows. The modes carry labels only where
// the pill still shows its whole texts beside them, become symbols where it does not, and leave
// the bar where even their symbols would cut the pill's texts. A pill that no room shows whole
// keeps the modes beside it up to 320 points. The menus reach every view the modes open; the
// phone's name and link are read nowhere else.
void DeviceHubHeaderBar::layoutRow() {
    const int width = effect_->width();
    const bool twoLines = twoLinesAt(width);
    if (twoLines != pillTwoLines_) arrangePill(twoLines);
    const int height = effect_->height();
    borderLine_->setGeometry(0, height - 1, width, 1);
    const int quickSide = twoLines ? compactQuickWidth : quickButtonWidth;
    for (auto& [identifier, button] : quickButtons_) button->setFixedSize(quickSide, quickButtonHeight);
    // Setting a layout's spacing asks for a new layout even when it is the same, and this runs
    // on every layout request: only a change is set, or the bar lays itself out for ever.
    const int spacing = twoLines ? compactQuickSpacing : quickSpacing;
    if (quickActionRow_->spacing() != spacing) quickActionRow_->setSpacing(spacing);
    const int quick = quickWidth(twoLines);
    const int quickX = width - quickTrailing - quick;
    quickActionStack_->setGeometry(quickX, (height - quickButtonHeight) / 2, quick, quickButtonHeight);

    const int pillRoom = std::max(0, quickX - itemSpacing - pillLeading);
    const int pillWanted = pillWidth(twoLines);
    const bool symbolsOnly = pillWanted + itemSpacing + labelledModesWidth_ > pillRoom;
    if (symbolsOnly != modesSymbolsOnly_) {
        modesSymbolsOnly_ = symbolsOnly;
        modeSegmentControl_->setSymbolsOnly(symbolsOnly);
    }
    const int modes = symbolsOnly ? symbolModesWidth_ : labelledModesWidth_;
    const bool showModes = pillWanted <= pillRoom
                               ? pillWanted + itemSpacing + modes <= pillRoom
                               : std::clamp(pillWanted, pillMinimumWidth, pillWholeUpTo) + itemSpacing + modes <= pillRoom;
    modeSegmentControl_->setVisible(showModes);
    const int pillWidth = showModes ? pillRoom - itemSpacing - modes : pillRoom;
    const int pillHeight = devicePillView_->height();
    devicePillView_->setGeometry(pillLeading, (height - pillHeight) / 2, pillWidth, pillHeight);
    if (showModes) {
        const int modesHeight = modeSegmentControl_->sizeHint().height();
        modeSegmentControl_->setGeometry(pillLeading + pillWidth + itemSpacing, (height - modesHeight) / 2, modes, modesHeight);
    }
}

bool DeviceHubHeaderBar::twoLinesAt(int width) const {
    const auto roomFor = [&](bool twoLines) { return width - quickTrailing - quickWidth(twoLines) - itemSpacing - pillLeading; };
    const bool oneLineWithModes = pillWidth(false) + itemSpacing + symbolModesWidth_ <= roomFor(false);
    const bool oneLineFits = pillWidth(false) <= roomFor(false);
    const bool twoLinesWithModes = pillWidth(true) + itemSpacing + symbolModesWidth_ <= roomFor(true);
    return !oneLineWithModes && (!oneLineFits || twoLinesWithModes);
}

int DeviceHubHeaderBar::pillHeightFor(bool twoLines) const {
    const int nameHeight = deviceNameLabel_->sizeHint().height();
    const int restHeight = std::max(linkBadgeLabel_->sizeHint().height(), latencyChipLabel_->sizeHint().height());
    const int texts = twoLines ? nameHeight + lineSpacing + restHeight : std::max(nameHeight, restHeight);
    return std::max(pillHeight, texts + 2 * pillTextInset);
}

int DeviceHubHeaderBar::barHeightFor(bool twoLines) const { return std::max(usualHeight, pillHeightFor(twoLines) + 2 * barPillInset); }

int DeviceHubHeaderBar::heightAt(int width) const { return barHeightFor(twoLinesAt(width)); }

int DeviceHubHeaderBar::quickWidth(bool compact) const {
    const int count = static_cast<int>(quickButtons_.size());
    if (count == 0) return 0;
    return compact ? count * compactQuickWidth + (count - 1) * compactQuickSpacing
                   : count * quickButtonWidth + (count - 1) * quickSpacing;
}

int DeviceHubHeaderBar::reservedWidth(const ElidedLabel& label, const QStringList& reserved, int& widest) const {
    if (reservedForName_ != deviceNameLabel_->text()) {
        reservedForName_ = deviceNameLabel_->text();
        widestLink_ = 0;
        widestLatency_ = 0;
    }
    widest = std::max(widest, label.sizeHint().width());
    int width = widest;
    for (const QString& text : reserved) width = std::max(width, label.widthFor(text));
    return width;
}

void DeviceHubHeaderBar::reservePillTexts(QStringList links, QStringList latencies) {
    if (links == reservedLinks_ && latencies == reservedLatencies_) return;
    reservedLinks_ = std::move(links);
    reservedLatencies_ = std::move(latencies);
    layoutRow();
}

int DeviceHubHeaderBar::pillWidth(bool twoLines) const {
    const int name = deviceNameLabel_->sizeHint().width();
    const int link = reservedWidth(*linkBadgeLabel_, reservedLinks_, widestLink_);
    const int rest = link + textSpacing + reservedWidth(*latencyChipLabel_, reservedLatencies_, widestLatency_);
    if (twoLines) return 2 * pillSideInset + statusDotSide + pillSpacing + std::max(name, rest);
    return 2 * pillSideInset + statusDotSide + pillSpacing + deviceIconSide + pillSpacing + name + textSpacing + rest;
}

void DeviceHubHeaderBar::arrangePill(bool twoLines) {
    pillTwoLines_ = twoLines;
    for (QWidget* label : {static_cast<QWidget*>(deviceNameLabel_), static_cast<QWidget*>(linkBadgeLabel_),
                           static_cast<QWidget*>(latencyChipLabel_)})
        pillTexts_->removeWidget(label);
    // Packed to the leading edge, so that each text gets its whole width before the pill grows.
    for (int column = 0; column < 4; ++column) pillTexts_->setColumnStretch(column, 0);
    if (twoLines) {
        pillTexts_->addWidget(deviceNameLabel_, 0, 0, 1, 3);
        pillTexts_->addWidget(linkBadgeLabel_, 1, 0);
        pillTexts_->addWidget(latencyChipLabel_, 1, 1);
        pillTexts_->setColumnStretch(2, 1);
        deviceIcon_->hide();
    } else {
        deviceIcon_->show();
        pillTexts_->addWidget(deviceNameLabel_, 0, 0);
        pillTexts_->addWidget(linkBadgeLabel_, 0, 1);
        pillTexts_->addWidget(latencyChipLabel_, 0, 2);
        pillTexts_->setColumnStretch(3, 1);
    }
    const int pill = pillHeightFor(twoLines);
    devicePillView_->setFixedHeight(pill);
    devicePillView_->setCornerRadius(std::min(13.0, pill / 2.0));
    // The controller places the stage below whatever height the bar takes (heightAt).
    setFixedHeight(barHeightFor(twoLines));
}

void DeviceHubHeaderBar::addQuickButton(const QuickAction& action) {
    auto* button = new TileButton(QString::fromUtf8(action.identifier), quickActionStack_);
    Symbols::apply(*button, QString::fromUtf8(action.symbol), 12, SymbolWeight::medium, Colors::label());
    button->setToolTip(QString::fromUtf8(action.tooltip));
    button->setAccessibleDescription(button->toolTip());
    button->setCornerRadius(6);
    button->setFill(Colors::white(0.06));
    button->setFixedSize(quickButtonWidth, quickButtonHeight);
    const std::string identifier = action.identifier;
    connect(button, &QAbstractButton::clicked, this, [this, identifier] {
        if (onQuickAction) onQuickAction(identifier);
    });
    quickButtons_.emplace(identifier, button);
    quickActionRow_->addWidget(button);
}

TileButton* DeviceHubHeaderBar::quickButton(const std::string& identifier) const {
    const auto found = quickButtons_.find(identifier);
    return found == quickButtons_.end() ? nullptr : found->second;
}

void DeviceHubHeaderBar::setRecording(bool recording) {
    TileButton* button = quickButton("record");
    if (!button) return;
    Symbols::apply(*button, Symbols::nameOf(*button), 12, SymbolWeight::medium,
                   recording ? Colors::systemRed() : Colors::label());
    button->setFill(recording ? Colors::systemRed().darker(300) : Colors::white(0.06));
}

void DeviceHubHeaderBar::setCurrentMode(DeviceHubMode mode) {
    currentMode_ = mode;
    modeSegmentControl_->setSelectedSegment(static_cast<int>(mode));
}

void DeviceHubHeaderBar::modeChanged(int index) {
    const auto mode = deviceHubModeFromRaw(index);
    if (!mode) return;
    currentMode_ = *mode;
    if (onModeSelected) onModeSelected(*mode);
}

}  // namespace tessaray
