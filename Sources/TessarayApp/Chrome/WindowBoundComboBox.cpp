#include "TessarayApp/Chrome/WindowBoundComboBox.h"

#include <QAbstractItemView>

namespace tessaray {

WindowBoundComboBox::WindowBoundComboBox(QWidget* parent) : QComboBox(parent) {
    view()->setTextElideMode(Qt::ElideMiddle);
}

void WindowBoundComboBox::showPopup() {
    QComboBox::showPopup();
    QWidget* popup = view()->window();
    if (!popup || popup == window()) return;
    const QRect bounds(window()->mapToGlobal(QPoint(0, 0)), window()->size());
    QRect placed = popup->geometry();
    if (placed.width() > bounds.width()) placed.setWidth(bounds.width());
    // Moved back inside the window when its right edge would stick out; never past its left edge.
    if (placed.right() > bounds.right()) placed.moveRight(bounds.right());
    if (placed.left() < bounds.left()) placed.moveLeft(bounds.left());
    if (placed != popup->geometry()) popup->setGeometry(placed);
}

}  // namespace tessaray
