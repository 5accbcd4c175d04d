#pragma once

#include "Platform/Desktop/Pasteboard.h"
#include "Support/Executor.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"
#include "TessarayApp/Panels/DiagnosticsReport.h"

#include <QPushButton>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tessaray {

// The mirror's live health over the window, refreshed every 0.5 s on the main executor, with a
// button that copies the diagnostics text to the clipboard. Close, Escape and a click outside the
// card close it.
class PerformancePanel final : public OverlayCard {
    Q_OBJECT

public:
    static constexpr Nanoseconds refreshInterval = std::chrono::milliseconds(500);

    struct Dependencies {
        // Where the refresh ticks run; it outlives the panel.
        Executor* mainExecutor = nullptr;
        std::shared_ptr<Pasteboard> pasteboard;
        // The time the diagnostics copy is stamped with.
        std::function<std::chrono::system_clock::time_point()> now;
    };

    PerformancePanel(QWidget* host, Dependencies dependencies);
    ~PerformancePanel() override;

    std::function<void()> onClose;
    std::function<DiagnosticsReport()> metricsProvider;

    void copyDiagnostics();
    // Stops the refresh and asks the owner to remove the panel.
    void close();

    // "Collecting…" until the first refresh, then the note of a copy until the next one; hidden
    // otherwise.
    ElidedLabel* note() const { return note_; }
    // The report as a grid of labels and values, hidden until the first refresh. A long value
    // wraps within its own column.
    QWidget* grid() const { return grid_; }
    struct ShownRow {
        ElidedLabel* label;
        ElidedLabel* value;
    };
    const std::vector<ShownRow>& rows() const { return rows_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* closeButton() const { return closeButton_; }

private:
    void scheduleRefresh();
    void refresh();
    void showReport(const DiagnosticsReport& report);

    Dependencies dependencies_;
    QWidget* grid_;
    std::vector<ShownRow> rows_;
    ElidedLabel* note_;
    QPushButton* copyButton_;
    QPushButton* closeButton_;
    Cancellable refreshTimer_;
};

}  // namespace tessaray
