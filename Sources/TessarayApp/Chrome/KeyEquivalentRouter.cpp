#include "TessarayApp/Chrome/KeyEquivalentRouter.h"

#include "TessarayApp/Chrome/OverlayCard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

#include <vector>

namespace tessaray {

namespace {

bool isRoutedKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape; }

// Return or Escape alone: with a modifier the key means something else to whoever has the focus.
bool isPlain(const QKeyEvent& event) { return (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier; }

QAbstractButton* buttonFor(const OverlayCard& overlay, int key) {
    QAbstractButton* button = key == Qt::Key_Escape ? overlay.cancelButton() : overlay.defaultButton();
    if (!button || !button->isEnabled() || !button->isVisible()) return nullptr;
    return button;
}

// The shown overlays under `widget` in painting order: a later one covers an earlier one.
void collectOverlays(QWidget* widget, std::vector<OverlayCard*>& overlays) {
    for (QObject* child : widget->children()) {
        auto* childWidget = qobject_cast<QWidget*>(child);
        if (!childWidget || childWidget->isWindow() || !childWidget->isVisible()) continue;
        if (auto* overlay = qobject_cast<OverlayCard*>(childWidget)) overlays.push_back(overlay);
        collectOverlays(childWidget, overlays);
    }
}

}  // namespace

KeyEquivalentRouter::KeyEquivalentRouter(QWidget* window) : QObject(window), window_(window) {
    // Key events go to the focused widget first; only the application sees them before it does.
    qApp->installEventFilter(this);
}

KeyEquivalentRouter::~KeyEquivalentRouter() {
    if (qApp) qApp->removeEventFilter(this);
}

OverlayCard* KeyEquivalentRouter::overlayFor(int key) const {
    if (!window_) return nullptr;
    std::vector<OverlayCard*> overlays;
    collectOverlays(window_, overlays);
    for (auto overlay = overlays.rbegin(); overlay != overlays.rend(); ++overlay) {
        if (buttonFor(**overlay, key)) return *overlay;
    }
    return nullptr;
}

bool KeyEquivalentRouter::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !window_ || widget->window() != window_) return false;
    const auto& keyEvent = static_cast<const QKeyEvent&>(*event);
    const int key = keyEvent.key();
    if (!isRoutedKey(key)) return false;

    const bool claimed = claimedKeys_.count(key) != 0;
    if (type == QEvent::KeyRelease) {
        if (!claimed) return false;
        // Repeats come as release and press pairs; only the last release ends the key.
        if (!keyEvent.isAutoRepeat()) claimedKeys_.erase(key);
        return true;
    }
    if (keyEvent.isAutoRepeat()) return claimed;
    claimedKeys_.erase(key);
    if (!isPlain(keyEvent)) return false;
    OverlayCard* overlay = overlayFor(key);
    if (!overlay) return false;
    claimedKeys_.insert(key);
    // The click may remove the overlay, and this router with the window: nothing is touched after.
    buttonFor(*overlay, key)->click();
    return true;
}

}  // namespace tessaray
