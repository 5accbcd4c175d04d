#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <set>

namespace tessaray {

class OverlayCard;

// The one place where Return and Escape are matched for a window. Shortcuts of their own on each
// overlay would become ambiguous once overlays stack, and Qt then fires none of them. Here Return
// presses the default button and Escape the cancel button of the topmost shown overlay that has
// a usable one; otherwise the key goes its usual way, to the focused view (the mirror).
//
// A key whose press went to a button has its repeats and its release kept too, so the view that
// holds the focus never sees half of a key. A key whose press went on to the view keeps going
// there, including its release when an overlay has appeared meanwhile.
class KeyEquivalentRouter final : public QObject {
    Q_OBJECT

public:
    // Watches the key events of `window`'s widgets; ends with the window.
    explicit KeyEquivalentRouter(QWidget* window);
    ~KeyEquivalentRouter() override;

    // The overlay that a plain press of `key` (Qt::Key_Return, Qt::Key_Enter or Qt::Key_Escape)
    // would go to now; null for the focused view.
    OverlayCard* overlayFor(int key) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    // Keys whose press a button took, until their release.
    std::set<int> claimedKeys_;
};

}  // namespace tessaray
