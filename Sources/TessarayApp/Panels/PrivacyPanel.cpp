/*
 * Shows the fixed privacy statement on a card with a single button. The button, and the keys bound
 * to it, lead to close(), which only calls onClose; taking the panel away is the owner's task.
 */
#include "TessarayApp/Panels/PrivacyPanel.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Panels/PanelLook.h"
#include "TessarayApp/Panels/PanelTexts.h"

#include <QVBoxLayout>

namespace tessaray {

// onOutsideClick is left unset, unlike in the performance and settings panels, and that is why a
// click on the backdrop leaves the statement open.
PrivacyPanel::PrivacyPanel(QWidget* host) : OverlayCard(host, PanelLook::cardMetrics(460, 0.45)) {
    card()->setCornerRadius(16);
    auto* title = PanelLook::label(QStringLiteral("Privacy & Security"), PanelLook::font(16, QFont::DemiBold),
                                   Colors::label(), Qt::AlignHCenter | Qt::AlignVCenter, 1, card());
    // The 0 lifts the line limit, so the whole statement wraps.
    auto* body = PanelLook::label(QString::fromStdString(PanelTexts::privacyStatement()), PanelLook::font(12.5, QFont::Normal),
                                  Colors::secondaryLabel(), Qt::AlignLeft | Qt::AlignTop, 0, card());
    closeButton_ = new QPushButton(QStringLiteral("Close"), card());
    // Return and Escape both close it, as they do every other panel.
    setDefaultButton(closeButton_);
    setCancelButton(closeButton_);
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });

    auto* column = new QVBoxLayout(card());
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(0);
    column->addWidget(title);
    column->addSpacing(12);
    auto* bodyRow = new QVBoxLayout;
    bodyRow->setContentsMargins(2, 0, 2, 0);
    bodyRow->addWidget(body);
    column->addLayout(bodyRow);
    column->addSpacing(16);
    column->addWidget(closeButton_, 0, Qt::AlignHCenter);
}

void PrivacyPanel::close() {
    // The local copy stays valid if the callback destroys the panel.
    if (const auto callback = onClose) callback();
}

}  // namespace tessaray
