#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"

#include <QVBoxLayout>
#include <QWidget>

namespace tessaray {

// The card a sidebar panel stands on: the heads-up material filling the panel, its title and its
// wrapping subtitle, and the column 12 points inside the card that the panel fills in its order.
struct PanelCard {
    MaterialView* effect;
    ElidedLabel* titleLabel;
    ElidedLabel* subtitleLabel;
    QVBoxLayout* column;

    PanelCard(QWidget* panel, const QString& title, const QString& subtitle);
};

}  // namespace tessaray
