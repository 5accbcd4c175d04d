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

    ElidedLabel* body() const { return body_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* closeButton() const { return closeButton_; }

private:
    void scheduleRefresh();
    void refresh();

    Dependencies dependencies_;
    ElidedLabel* body_;
    QPushButton* copyButton_;
    QPushButton* closeButton_;
    Cancellable refreshTimer_;
};

}  // namespace tessaray
