#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QFont>
#include <QFontDatabase>
#include <QVBoxLayout>

namespace tessaray {

namespace {

constexpr int barHeight = 38;
// The window is decorated by the system here, so no window buttons sit inside the bar.
constexpr int pillLeading = 12;
constexpr int pillMinimumWidth = 150;
// Narrower bars show the modes as symbols only.
constexpr int labelledModesFromWidth = 760;
constexpr int quickTrailing = 12;

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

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
    devicePillView_->setMinimumWidth(pillMinimumWidth);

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
    texts->addWidget(deviceNameLabel_, 1);
    texts->addWidget(linkBadgeLabel_, 1);
    texts->addWidget(latencyChipLabel_);
    auto* pillRow = new QHBoxLayout(devicePillView_);
    pillRow->setContentsMargins(10, 4, 10, 4);
    pillRow->setSpacing(7);
    pillRow->addWidget(statusDotView_, 0, Qt::AlignVCenter);
    pillRow->addWidget(deviceIcon_, 0, Qt::AlignVCenter);
    pillRow->addLayout(texts, 1);

    modeSegmentControl_->setSelectedSegment(0);
    modeSegmentControl_->onSelectionChanged = [this](int index) { modeChanged(index); };

    quickActionRow_->setContentsMargins(0, 0, 0, 0);
    quickActionRow_->setSpacing(6);
    for (const auto& action : quickActions()) addQuickButton(action);

    // Pill, mode control and quick buttons in one row; the spacing keeps the pill at least 12
    // points before whatever follows it.
    auto* bar = new QVBoxLayout(effect_);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(pillLeading, 0, quickTrailing, 0);
    row->setSpacing(12);
    row->addWidget(devicePillView_, 1, Qt::AlignVCenter);
    row->addWidget(modeSegmentControl_, 0, Qt::AlignVCenter);
    row->addWidget(quickActionStack_, 0, Qt::AlignVCenter);
    bar->addLayout(row, 1);
    bar->addWidget(borderLine_);
}

void DeviceHubHeaderBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    modeSegmentControl_->setSymbolsOnly(width() < labelledModesFromWidth);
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
