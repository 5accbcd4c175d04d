/*
 * Supplies the fixed colours of the dark chrome, the widget palette built partly from them, and
 * the fill of each material. Each call makes a fresh value and nothing is shared or cached. The
 * palette takes its highlight, link and window colours from the named functions, so changing one
 * of those also changes the standard controls.
 */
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
QColor blueText() { return QColor(100, 170, 255); }
QColor redText() { return QColor(255, 120, 110); }
QColor selectionFill() { return QColor(0, 88, 208); }
// The label colours are white at falling opacity, so they blend with what lies beneath. Over the
// window background of 0.09, this one comes out near 0.85 + 0.15 × 0.09 = 0.86.
QColor label() { return white(0.85); }
QColor secondaryLabel() { return white(0.55); }
QColor tertiaryLabel() { return white(0.5); }
QColor windowBackground() { return QColor::fromRgbF(0.09f, 0.09f, 0.09f); }

// Here alpha is a fraction from 0 to 1, unlike the 0 to 255 alphas in materialFill().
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

QPalette windowPalette() {
    const QColor text(235, 235, 240);
    const QColor dimmed(118, 118, 124);
    const QColor button(64, 64, 68);
    // This constructor derives the other roles from the two colours. Roles not set below, such as
    // the light and dark bevel shades, keep those derived values.
    QPalette palette(button, windowBackground());
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::Base, QColor(40, 40, 43));
        palette.setColor(group, QPalette::AlternateBase, QColor(48, 48, 51));
        palette.setColor(group, QPalette::PlaceholderText, QColor(150, 150, 156));
        palette.setColor(group, QPalette::ToolTipBase, QColor(44, 44, 46));
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Highlight, selectionFill());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, blueText());
    }
    // Disabled: dim text on a flatter face, so that it reads as unavailable beside enabled ones.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, dimmed);
    palette.setColor(QPalette::Disabled, QPalette::Text, dimmed);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, dimmed);
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(42, 42, 45));
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor(34, 34, 36));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(70, 70, 74));
    palette.setColor(QPalette::Disabled, QPalette::PlaceholderText, QColor(90, 90, 95));
    return palette;
}

}  // namespace Colors

// The fourth number is opacity out of 255: 214 is about 84%. The popover gives none and is
// therefore opaque.
QColor materialFill(Material material) {
    switch (material) {
    case Material::hudWindow: return QColor(30, 30, 32, 214);
    case Material::titleBar: return QColor(44, 44, 46, 235);
    case Material::sidebar: return QColor(36, 36, 38, 224);
    case Material::popover: return QColor(32, 32, 34);
    }
    // A value outside the enum gets the same fill as hudWindow.
    return QColor(30, 30, 32, 214);
}

}  // namespace tessaray
