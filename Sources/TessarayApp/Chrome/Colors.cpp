#include "TessarayApp/Chrome/Colors.h"

namespace tessaray {

namespace Colors {

QColor systemGreen() { return QColor(48, 209, 88); }
QColor systemOrange() { return QColor(255, 159, 10); }
QColor systemBlue() { return QColor(10, 132, 255); }
QColor systemPurple() { return QColor(191, 90, 242); }
QColor systemRed() { return QColor(255, 69, 58); }
QColor systemTeal() { return QColor(64, 200, 224); }
QColor systemIndigo() { return QColor(94, 92, 230); }
QColor systemGray() { return QColor(152, 152, 157); }
QColor accent() { return systemBlue(); }
QColor label() { return white(0.85); }
QColor secondaryLabel() { return white(0.55); }
QColor tertiaryLabel() { return white(0.25); }
QColor windowBackground() { return QColor::fromRgbF(0.09f, 0.09f, 0.09f); }

QColor white(qreal alpha) {
    QColor color(Qt::white);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

QColor black(qreal alpha) {
    QColor color(Qt::black);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace Colors

QColor materialFill(Material material) {
    switch (material) {
    case Material::hudWindow: return QColor(30, 30, 32, 214);
    case Material::titleBar: return QColor(44, 44, 46, 235);
    case Material::sidebar: return QColor(36, 36, 38, 224);
    }
    return QColor(30, 30, 32, 214);
}

}  // namespace tessaray
