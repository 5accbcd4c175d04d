#pragma once

#include "Support/Executor.h"
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QGraphicsOpacityEffect>
#include <QPushButton>

#include <functional>
#include <memory>

namespace tessaray {

// A small card over the first mirrored picture that says how desktop input reaches the phone. It
// closes itself after 12 s, or at a click anywhere on it, and then leaves the window.
class FirstUseHintsOverlay final : public OverlayCard {
    Q_OBJECT

public:
    static constexpr Nanoseconds shownFor = std::chrono::seconds(12);
    static constexpr int fadeInMilliseconds = 250;
    static constexpr int fadeOutMilliseconds = 200;

    // Covers `host`, fully transparent until present(). `mainQueue` runs the automatic close.
    FirstUseHintsOverlay(QWidget* host, std::shared_ptr<Executor> mainQueue);
    ~FirstUseHintsOverlay() override;

    // Called after the overlay has left its host.
    std::function<void()> onDismiss;

    // Fades in and starts the 12 s.
    void present();
    // Fades out, then leaves the host. Closing again repeats both.
    void close();

    // Shows the hints over `host` once per user account: the first call sets the flag before
    // anything shows; later calls, in this run or another, do nothing. Null when nothing shows.
    static FirstUseHintsOverlay* showOnce(QWidget* host, std::shared_ptr<Executor> mainQueue);

    QPushButton* button() const { return button_; }
    qreal opacity() const { return fade_->opacity(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void animateOpacity(qreal to, int milliseconds, std::function<void()> done);

    std::shared_ptr<Executor> mainQueue_;
    QGraphicsOpacityEffect* fade_;
    QPushButton* button_;
    Cancellable dismissTimer_;
};

}  // namespace tessaray
