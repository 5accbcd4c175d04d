#pragma once

#include <QColor>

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
// The user's accent colour; the desktop has none to offer, so it is the system blue.
QColor accent();
QColor label();
QColor secondaryLabel();
QColor tertiaryLabel();
// The window's own background behind the chrome.
QColor windowBackground();
QColor white(qreal alpha);
QColor black(qreal alpha);

}  // namespace Colors

// The blurred backgrounds the chrome stands on. Nothing here blurs what lies behind a view, so
// each is a fixed translucent fill that looks like the material over the dark window.
enum class Material { hudWindow, titleBar, sidebar };

QColor materialFill(Material material);

}  // namespace tessaray
