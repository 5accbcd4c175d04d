/*
 * Shows a diagnostics report that renews itself while the panel is open. The constructor builds an
 * empty grid and arms a one-shot timer; each refresh() asks metricsProvider for a report, writes
 * it into the grid and arms the timer again. copyDiagnostics() fetches a report of its own,
 * outside that rhythm. close() stops the timer and leaves removal to the owner through onClose.
 */
#include "TessarayApp/Panels/PerformancePanel.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Panels/PanelLook.h"

#include <QGridLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace tessaray {

PerformancePanel::PerformancePanel(QWidget* host, Dependencies dependencies)
    : OverlayCard(host, PanelLook::cardMetrics(420, 0.40)), dependencies_(std::move(dependencies)) {
    card()->setCornerRadius(16);
    onOutsideClick = [this] { close(); };

    auto* title = PanelLook::label(QStringLiteral("Performance"), PanelLook::font(16, QFont::DemiBold), Colors::label(),
                                   Qt::AlignHCenter | Qt::AlignVCenter, 1, card());
    const QFont figures = PanelLook::font(11.5, QFont::Medium, true);
    note_ = PanelLook::label(QStringLiteral("Collecting…"), figures, Colors::secondaryLabel(),
                             Qt::AlignLeft | Qt::AlignTop, 0, card());

    // The labels take the width of the longest and the values the rest, so a value that needs
    // two lines wraps under itself rather than under the labels.
    grid_ = new QWidget(card());
    auto* cells = new QGridLayout(grid_);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(12);
    cells->setVerticalSpacing(2);
    cells->setColumnStretch(1, 1);
    // A default report serves only for its labels here; the value cells stay empty until
    // showReport() fills them.
    const auto rowsOfAReport = DiagnosticsReport{}.rows();
    for (const auto& row : rowsOfAReport) {
        auto* label = PanelLook::label(QString::fromStdString(row.label), figures, Colors::secondaryLabel(),
                                       Qt::AlignLeft | Qt::AlignTop, 1, grid_);
        // Replaces the Ignored width that PanelLook::label() sets, so that the first column is as
        // wide as its longest label.
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
        auto* value = PanelLook::label(QString(), figures, Colors::label(), Qt::AlignLeft | Qt::AlignTop, 0, grid_);
        // The count before the push is the next free grid line: 0 for the first row, 1 for the
        // second.
        const int line = static_cast<int>(rows_.size());
        cells->addWidget(label, line, 0, Qt::AlignTop);
        cells->addWidget(value, line, 1);
        rows_.push_back({label, value});
    }
    grid_->hide();

    copyButton_ = new QPushButton(QStringLiteral("Copy diagnostics"), card());
    closeButton_ = new QPushButton(QStringLiteral("Close"), card());
    setCancelButton(closeButton_);
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyDiagnostics(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
    auto* buttons = PanelLook::buttonRow({copyButton_, closeButton_});

    auto* column = new QVBoxLayout(card());
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(0);
    column->addWidget(title);
    column->addSpacing(12);
    auto* bodyColumn = new QVBoxLayout;
    bodyColumn->setContentsMargins(2, 0, 2, 0);
    bodyColumn->setSpacing(10);
    bodyColumn->addWidget(grid_);
    bodyColumn->addWidget(note_);
    column->addLayout(bodyColumn);
    column->addSpacing(16);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);

    scheduleRefresh();
}

PerformancePanel::~PerformancePanel() { refreshTimer_.cancel(); }

void PerformancePanel::scheduleRefresh() {
    // Without an executor there are no ticks, and the grid appears only once a copy is made.
    if (!dependencies_.mainExecutor) return;
    // The QPointer turns null when the panel is destroyed, so a tick that still runs then does
    // nothing.
    refreshTimer_ = dependencies_.mainExecutor->postAfter(refreshInterval, [panel = QPointer<PerformancePanel>(this)] {
        if (panel) panel->refresh();
    });
}

void PerformancePanel::refresh() {
    // The ticks go on without a provider, so one set after construction is picked up at the next
    // tick.
    if (metricsProvider) {
        showReport(metricsProvider());
        note_->hide();
    }
    scheduleRefresh();
}

void PerformancePanel::showReport(const DiagnosticsReport& report) {
    const auto shown = report.rows();
    // Values are matched to labels by position alone; the double bound keeps both indexes in
    // range.
    for (std::size_t index = 0; index < rows_.size() && index < shown.size(); ++index)
        rows_[index].value->setText(QString::fromStdString(shown[index].value));
    grid_->show();
}

void PerformancePanel::copyDiagnostics() {
    if (!metricsProvider) return;
    // One report serves both the clipboard and the grid, so the figures on screen at that moment
    // are those copied.
    const DiagnosticsReport report = metricsProvider();
    const auto now = dependencies_.now ? dependencies_.now() : std::chrono::system_clock::now();
    // An unset pasteboard falls back to the general one, just as an unset clock above falls back
    // to the system's.
    const auto pasteboard = dependencies_.pasteboard ? dependencies_.pasteboard : Pasteboard::general();
    pasteboard->clearContents();
    pasteboard->setString(report.exportText(now));
    showReport(report);
    note_->setText(QStringLiteral("(copied to clipboard)"));
    note_->show();
}

void PerformancePanel::close() {
    refreshTimer_.cancel();
    refreshTimer_ = Cancellable();
    // Called through a local copy, because the owner may destroy the panel, and onClose with it,
    // during the call.
    if (const auto callback = onClose) callback();
}

}  // namespace tessaray
