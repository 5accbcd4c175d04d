#include "TessarayApp/Panels/PerformancePanel.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Panels/PanelLook.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace tessaray {

PerformancePanel::PerformancePanel(QWidget* host, Dependencies dependencies)
    : OverlayCard(host, PanelLook::cardMetrics(420, 0.40)), dependencies_(std::move(dependencies)) {
    card()->setCornerRadius(16);
    onOutsideClick = [this] { close(); };

    auto* title = PanelLook::label(QStringLiteral("Performance"), PanelLook::font(16, QFont::DemiBold), Colors::label(),
                                   Qt::AlignHCenter | Qt::AlignVCenter, 1, card());
    body_ = PanelLook::label(QStringLiteral("Collecting…"), PanelLook::font(11.5, QFont::Medium, true),
                             Colors::secondaryLabel(), Qt::AlignLeft | Qt::AlignTop, 0, card());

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
    auto* bodyRow = new QHBoxLayout;
    bodyRow->setContentsMargins(2, 0, 2, 0);
    bodyRow->addWidget(body_);
    column->addLayout(bodyRow);
    column->addSpacing(16);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);

    scheduleRefresh();
}

PerformancePanel::~PerformancePanel() { refreshTimer_.cancel(); }

void PerformancePanel::scheduleRefresh() {
    if (!dependencies_.mainExecutor) return;
    refreshTimer_ = dependencies_.mainExecutor->postAfter(refreshInterval, [panel = QPointer<PerformancePanel>(this)] {
        if (panel) panel->refresh();
    });
}

void PerformancePanel::refresh() {
    if (metricsProvider) body_->setText(QString::fromStdString(metricsProvider().displayText()));
    scheduleRefresh();
}

void PerformancePanel::copyDiagnostics() {
    if (!metricsProvider) return;
    const DiagnosticsReport report = metricsProvider();
    const auto now = dependencies_.now ? dependencies_.now() : std::chrono::system_clock::now();
    const auto pasteboard = dependencies_.pasteboard ? dependencies_.pasteboard : Pasteboard::general();
    pasteboard->clearContents();
    pasteboard->setString(report.exportText(now));
    body_->setText(QString::fromStdString(report.displayText() + "\n\n(copied to clipboard)"));
}

void PerformancePanel::close() {
    refreshTimer_.cancel();
    refreshTimer_ = Cancellable();
    if (const auto callback = onClose) callback();
}

}  // namespace tessaray
