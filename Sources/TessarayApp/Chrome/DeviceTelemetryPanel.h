#pragma once

#include "Support/Executor.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/PanelCard.h"
#include "TessarayApp/Chrome/TelemetryMetricCard.h"

#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessaray {

// The sidebar's telemetry tab: four figures (frame rate, p95 latency, picture size, tunnel link)
// and a table of the video pipeline, rendering path, HID tunnel, keyboard map and local API. It
// polls the controller's snapshot every 0.8 s for its whole life, shown or not. Main thread.
class DeviceTelemetryPanel final : public QWidget {
    Q_OBJECT

public:
    // The defaults are what a provider answers once its controller is gone.
    struct TelemetrySnapshot {
        double fps = 0;
        double latencyMs = 0;
        int width = 390;
        int height = 844;
        std::string connectionLink = "USB";
        std::string keyboardLayout = "Auto";
        std::uint16_t apiPort = 8090;
        bool apiRunning = false;
        std::string codec = "screen capture";
        // What draws the mirror's picture.
        std::string renderer = "\u2014";
        bool operator==(const TelemetrySnapshot&) const = default;
    };
    using Provider = std::function<TelemetrySnapshot()>;

    static constexpr Nanoseconds pollInterval = std::chrono::milliseconds(800);
    // What the panel shows until its first poll.
    static TelemetrySnapshot startSnapshot();

    // `timers` runs the poll on the main thread; none: the main executor. Polling starts at once.
    explicit DeviceTelemetryPanel(Executor* timers = nullptr, QWidget* parent = nullptr);
    ~DeviceTelemetryPanel() override;

    // Called once per poll; without one a poll changes nothing.
    Provider telemetryProvider;

    void updateTelemetry(const TelemetrySnapshot& snapshot);
    // (Re)starts the poll, the first one an interval from now.
    void startPolling();

    ElidedLabel* titleLabel() const { return card_.titleLabel; }
    ElidedLabel* subtitleLabel() const { return card_.subtitleLabel; }
    TelemetryMetricCard* fpsChip() const { return fpsChip_; }
    TelemetryMetricCard* latencyChip() const { return latencyChip_; }
    TelemetryMetricCard* resolutionChip() const { return resolutionChip_; }
    TelemetryMetricCard* linkChip() const { return linkChip_; }
    // The detail table as it is shown: each row's label and value.
    std::vector<std::pair<QString, QString>> detailRows() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Each row of two cards side by side where both show their texts whole at half the width,
    // one above the other where not (a network link's name beside its unit).
    void fitMetricRows();
    // The name and value labels of the detail table's row at `index`.
    QList<ElidedLabel*> detailLabels(int index) const;
    void poll();

    Executor* timers_;
    PanelCard card_;
    TelemetryMetricCard* fpsChip_;
    TelemetryMetricCard* latencyChip_;
    TelemetryMetricCard* resolutionChip_;
    TelemetryMetricCard* linkChip_;
    std::vector<QBoxLayout*> metricRows_;
    QWidget* detailTable_;
    QVBoxLayout* detailTableStack_;
    Cancellable pollTimer_;
};

}  // namespace tessaray
