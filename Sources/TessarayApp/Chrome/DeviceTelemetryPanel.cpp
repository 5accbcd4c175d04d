#include "TessarayApp/Chrome/DeviceTelemetryPanel.h"

#include "Support/NumberText.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/RoundedFillView.h"

#include <QHBoxLayout>

#include <charconv>

namespace tessaray {

namespace {

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

QString text(const std::string& value) { return QString::fromStdString(value); }

std::string decimal(std::int64_t value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The tunnel card tells only whether the phone is on its cable.
QString linkCardValue(const std::string& connectionLink) {
    return connectionLink.find("USB") != std::string::npos ? QStringLiteral("USB") : QStringLiteral("Wi-Fi");
}

std::vector<std::pair<QString, QString>> detailRowsFor(const DeviceTelemetryPanel::TelemetrySnapshot& snapshot) {
    const std::string server =
        snapshot.apiRunning ? "Active \u00B7 127.0.0.1:" + decimal(snapshot.apiPort) : std::string("Offline");
    return {
        {QStringLiteral("Video Pipeline"), text(snapshot.codec)},
        {QStringLiteral("Rendering API"), QStringLiteral("Metal IOSurface (Zero-copy)")},
        {QStringLiteral("HID Tunnel"), text(snapshot.connectionLink)},
        {QStringLiteral("Keyboard Map"), text(snapshot.keyboardLayout)},
        {QStringLiteral("HTTP API Server"), text(server)},
    };
}

QWidget* detailRow(const QString& label, const QString& value) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new ElidedLabel(label, row);
    name->setFont(systemFont(11, QFont::Medium));
    name->setTextColor(Colors::secondaryLabel());
    name->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* shown = new ElidedLabel(value, row);
    shown->setFont(systemFont(11, QFont::DemiBold));
    shown->setTextColor(Colors::label());
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shown->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addWidget(shown, 1, Qt::AlignVCenter);
    return row;
}

}  // namespace

DeviceTelemetryPanel::TelemetrySnapshot DeviceTelemetryPanel::startSnapshot() {
    TelemetrySnapshot snapshot;
    snapshot.fps = 120;
    snapshot.latencyMs = 18;
    snapshot.connectionLink = "USB usbmux";
    snapshot.keyboardLayout = "Auto (fr)";
    snapshot.apiRunning = true;
    snapshot.codec = "CoreMediaIO DAL";
    return snapshot;
}

DeviceTelemetryPanel::DeviceTelemetryPanel(Executor* timers, QWidget* parent)
    : QWidget(parent),
      timers_(timers),
      effect_(new MaterialView(Material::hudWindow, this)),
      titleLabel_(new ElidedLabel(QStringLiteral("Device Telemetry"), effect_)),
      subtitleLabel_(
          new ElidedLabel(QStringLiteral("Live stream stats, Metal rendering, and CoreDevice HID tunnel metrics."), effect_)),
      fpsChip_(new TelemetryMetricCard(QStringLiteral("FPS"), QStringLiteral("--"), QStringLiteral("fps"),
                                       Colors::systemGreen(), effect_)),
      latencyChip_(new TelemetryMetricCard(QStringLiteral("LATENCY P95"), QStringLiteral("--"), QStringLiteral("ms"),
                                           Colors::systemBlue(), effect_)),
      resolutionChip_(new TelemetryMetricCard(QStringLiteral("SURFACE"), QStringLiteral("390\u00D7844"), QStringLiteral("px"),
                                              Colors::systemPurple(), effect_)),
      linkChip_(new TelemetryMetricCard(QStringLiteral("TUNNEL LINK"), QStringLiteral("USB"), QStringLiteral("usbmux"),
                                        Colors::systemOrange(), effect_)),
      detailTable_(new QWidget(effect_)),
      detailTableStack_(new QVBoxLayout(detailTable_)) {
    effect_->setCornerRadius(14);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    titleLabel_->setFont(systemFont(15, QFont::Bold));
    titleLabel_->setTextColor(Colors::label());
    subtitleLabel_->setFont(systemFont(11, QFont::Normal));
    subtitleLabel_->setTextColor(Colors::secondaryLabel());
    subtitleLabel_->setMaximumLines(0);

    auto* grid = new QVBoxLayout;
    grid->setSpacing(8);
    for (const auto& pair : {std::pair{fpsChip_, latencyChip_}, std::pair{resolutionChip_, linkChip_}}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(pair.first, 1);
        row->addWidget(pair.second, 1);
        grid->addLayout(row);
    }
    detailTableStack_->setContentsMargins(0, 0, 0, 0);
    detailTableStack_->setSpacing(6);
    auto* divider = new RoundedFillView(effect_);
    divider->setFill(Colors::white(0.12));
    divider->setFixedHeight(1);

    auto* column = new QVBoxLayout(effect_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    column->addWidget(titleLabel_);
    column->addWidget(subtitleLabel_);
    column->addLayout(grid);
    column->addWidget(divider);
    column->addWidget(detailTable_);
    column->addStretch(1);

    updateTelemetry(startSnapshot());
    startPolling();
}

// The poll captured this panel; it must not outlive it.
DeviceTelemetryPanel::~DeviceTelemetryPanel() { pollTimer_.cancel(); }

void DeviceTelemetryPanel::updateTelemetry(const TelemetrySnapshot& snapshot) {
    fpsChip_->setValue(text(wholeFigure(snapshot.fps)));
    latencyChip_->setValue(text(wholeFigure(snapshot.latencyMs)));
    resolutionChip_->setValue(text(decimal(snapshot.width) + "\u00D7" + decimal(snapshot.height)));
    linkChip_->setValue(linkCardValue(snapshot.connectionLink));
    while (QLayoutItem* item = detailTableStack_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& [label, value] : detailRowsFor(snapshot)) detailTableStack_->addWidget(detailRow(label, value));
}

void DeviceTelemetryPanel::startPolling() {
    pollTimer_.cancel();
    // The main executor is looked up only now: it may be installed after the panel is made.
    Executor& timers = timers_ ? *timers_ : MainExecutor::get();
    pollTimer_ = timers.postAfter(pollInterval, [this] { poll(); });
}

void DeviceTelemetryPanel::poll() {
    startPolling();
    if (telemetryProvider) updateTelemetry(telemetryProvider());
}

std::vector<std::pair<QString, QString>> DeviceTelemetryPanel::detailRows() const {
    std::vector<std::pair<QString, QString>> rows;
    for (int index = 0; index < detailTableStack_->count(); ++index) {
        const auto labels = detailTableStack_->itemAt(index)->widget()->findChildren<ElidedLabel*>();
        if (labels.size() == 2) rows.emplace_back(labels[0]->text(), labels[1]->text());
    }
    return rows;
}

}  // namespace tessaray
