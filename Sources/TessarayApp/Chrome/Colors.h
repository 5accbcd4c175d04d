#pragma once

#include <QColor>
#include <QPalette>

namespace tessaray {

// The chrome's named colours, as the dark appearance shows them.
namespace Colors {

QColor systemGreen();
QColor systemOrange();
QColor systemBlue();
QColor systemPurple();
QColor systemRed();
QColor systemTeal();
QColor systemIndigo();
QColor systemGray();
// The system blue lightened for text: 4.5:1 on the dark bars and cards, where the system blue
// itself is near 4:1 (it stays for fills, glyphs and accents).
QColor blueText();
// The system red lightened for text: 4.5:1 on the lightest cards and bars, where the system red
// itself is near 4:1 (it stays for glyphs and fills).
QColor redText();
// A selected row's fill, and the fill of a control selected or pressed with white text on it
// (a selected segment, a prominent button): the system blue darkened so that white reads on it
// at 6:1, and the lighter secondary text at 5:1 (on the system blue itself white is near 3.6:1).
QColor selectionFill();
QColor label();
QColor secondaryLabel();
QColor tertiaryLabel();
// The window's own background behind the chrome.
QColor windowBackground();
QColor white(qreal alpha);
QColor black(qreal alpha);

// The palette of the window's own controls (menu bar, buttons, fields, lists): light text on the
// dark surfaces, and disabled controls dimmed. Opaque colours, since the style blends its bevels
// from them.
QPalette windowPalette();

}  // namespace Colors

// The blurred backgrounds the chrome stands on. Nothing here blurs what lies behind a view, so
// each is a fixed fill that looks like the material over the dark window: translucent for the
// bars, opaque for the popover cards that stand over text (unblurred, it would read through).
enum class Material { hudWindow, titleBar, sidebar, popover };

QColor materialFill(Material material);

}  // namespace tessaray
