#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

namespace {

constexpr int barHeight = 38;
// The window is decorated by the system here, so no window buttons sit inside the bar.
constexpr int pillLeading = 12;
// Below this the pill's texts are no longer worth the mode control's room.
constexpr int pillMinimumWidth = 150;
// The widest pill the modes give way to; a longer name is shortened beside them instead.
constexpr int pillWholeUpTo = 320;
constexpr int quickTrailing = 12;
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
      quickActionRow_(new QHBoxLayout(quickActionStack_)) {
    setFixedHeight(barHeight);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    borderLine_->setFill(Colors::white(0.12));
    borderLine_->setFixedHeight(1);

    devicePillView_->setCornerRadius(13);
    devicePillView_->setFill(Colors::white(0.08));
    devicePillView_->setBorder(0.5, Colors::white(0.16));
    devicePillView_->setFixedHeight(26);

    deviceIcon_->setSymbol(QStringLiteral("iphone.gen3"), 13, SymbolWeight::medium, Colors::label());
    deviceIcon_->setFixedSize(13, 13);
    statusDotView_->setFixedSize(8, 8);
    statusDotView_->setCornerRadius(4);
    statusDotView_->setFill(Colors::systemGreen());

    deviceNameLabel_->setFont(systemFont(12, QFont::Bold));
    deviceNameLabel_->setTextColor(Colors::label());
    linkBadgeLabel_->setFont(systemFont(10, QFont::DemiBold));
    linkBadgeLabel_->setTextColor(Colors::secondaryLabel());
    latencyChipLabel_->setFont(systemFont(10, QFont::Bold));
    latencyChipLabel_->setTextColor(Colors::systemBlue());
    // The name and the link give way first; the latency stays whole.
    latencyChipLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    auto* texts = new QHBoxLayout;
    texts->setSpacing(6);
    // Packed to the leading edge, so that each text gets its whole width before the pill grows.
    texts->addWidget(deviceNameLabel_);
    texts->addWidget(linkBadgeLabel_);
    texts->addWidget(latencyChipLabel_);
    texts->addStretch(1);
    auto* pillRow = new QHBoxLayout(devicePillView_);
    pillRow->setContentsMargins(10, 4, 10, 4);
    pillRow->setSpacing(7);
    pillRow->addWidget(statusDotView_, 0, Qt::AlignVCenter);
    pillRow->addWidget(deviceIcon_, 0, Qt::AlignVCenter);
    pillRow->addLayout(texts, 1);

    modeSegmentControl_->setSelectedSegment(0);
    // Both widths are known once, so that the layout never has to switch the segments to measure.
    modeSegmentControl_->setSymbolsOnly(true);
    symbolModesWidth_ = modeSegmentControl_->sizeHint().width();
    modeSegmentControl_->setSymbolsOnly(false);
    labelledModesWidth_ = modeSegmentControl_->sizeHint().width();
    modeSegmentControl_->onSelectionChanged = [this](int index) { modeChanged(index); };

    quickActionRow_->setContentsMargins(0, 0, 0, 0);
    quickActionRow_->setSpacing(6);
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
// past the bar. The quick buttons always keep their place; the pill's texts come next: the modes
// carry labels only where the pill still shows its whole texts beside them, become symbols where
// it does not, and leave the bar where even their symbols would cut the pill's texts, up to a
// pill of 320 points (the menu and the dock still reach every mode; the phone's name and link are
// read nowhere else).
void DeviceHubHeaderBar::layoutRow() {
    const int width = effect_->width();
    const int height = effect_->height();
    borderLine_->setGeometry(0, height - 1, width, 1);
    const QSize quick = quickActionStack_->sizeHint();
    const int quickX = width - quickTrailing - quick.width();
    quickActionStack_->setGeometry(quickX, (height - quick.height()) / 2, quick.width(), quick.height());

    const int room = std::max(0, quickX - itemSpacing - pillLeading);
    const int pillWanted = devicePillView_->sizeHint().width();
    const bool symbolsOnly = pillWanted + itemSpacing + labelledModesWidth_ > room;
    if (symbolsOnly != modesSymbolsOnly_) {
        modesSymbolsOnly_ = symbolsOnly;
        modeSegmentControl_->setSymbolsOnly(symbolsOnly);
    }
    const int modes = symbolsOnly ? symbolModesWidth_ : labelledModesWidth_;
    const bool showModes = std::clamp(pillWanted, pillMinimumWidth, pillWholeUpTo) + itemSpacing + modes <= room;
    modeSegmentControl_->setVisible(showModes);
    const int pillWidth = showModes ? room - itemSpacing - modes : room;
    const int pillHeight = devicePillView_->height();
    devicePillView_->setGeometry(pillLeading, (height - pillHeight) / 2, pillWidth, pillHeight);
    if (showModes) {
        const int modesHeight = modeSegmentControl_->sizeHint().height();
        modeSegmentControl_->setGeometry(pillLeading + pillWidth + itemSpacing, (height - modesHeight) / 2, modes, modesHeight);
    }
}

void DeviceHubHeaderBar::addQuickButton(const QuickAction& action) {
    auto* button = new TileButton(QString::fromUtf8(action.identifier), quickActionStack_);
    Symbols::apply(*button, QString::fromUtf8(action.symbol), 12, SymbolWeight::medium, Colors::label());
    button->setToolTip(QString::fromUtf8(action.tooltip));
    button->setAccessibleDescription(button->toolTip());
    button->setCornerRadius(6);
    button->setFill(Colors::white(0.06));
    button->setFixedSize(26, 24);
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
