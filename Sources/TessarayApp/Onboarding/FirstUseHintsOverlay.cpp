/*
 * Shows a card of input hints over a host widget and takes it away again. showOnce() checks the
 * stored flag, builds the overlay and calls present(), which fades it in and arms a timer; that
 * timer, the button and a click on the overlay all lead to close(). Both fades run through
 * animateOpacity() on one shared opacity effect, and the end of the fade-out hides the overlay and
 * schedules its deletion before onDismiss is called.
 */
#include "TessarayApp/Onboarding/FirstUseHintsOverlay.h"

#include "ControlKit/TessaraySettings.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Onboarding/OnboardingStyle.h"
#include "TessarayApp/Onboarding/OnboardingTexts.h"

#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>

namespace tessaray {

FirstUseHintsOverlay::FirstUseHintsOverlay(QWidget* host, std::shared_ptr<Executor> mainQueue)
    : OverlayCard(host, OnboardingStyle::cardMetrics(360, 0, 0.35)),
      mainQueue_(std::move(mainQueue)),
      fade_(new QGraphicsOpacityEffect(this)) {
    card()->setCornerRadius(16);
    fade_->setOpacity(0);
    // The widget owns the effect from here on. It covers the card and its children too, so one
    // opacity value fades everything together.
    setGraphicsEffect(fade_);
    auto* title = OnboardingStyle::label(card(), OnboardingTexts::hintsTitle, OnboardingStyle::font(16, QFont::DemiBold),
                                         Colors::label(), 1);
    auto* body = OnboardingStyle::label(card(), OnboardingTexts::hintsBody, OnboardingStyle::font(12.5, QFont::Normal),
                                        Colors::secondaryLabel(), 0);
    button_ = OnboardingStyle::button(card(), OnboardingTexts::hintsButton);
    connect(button_, &QPushButton::clicked, this, [this] { close(); });
    setDefaultButton(button_);

    auto* column = OnboardingStyle::column(card(), 18, 16);
    OnboardingStyle::addInset(column, title, 20);
    column->addSpacing(10);
    OnboardingStyle::addInset(column, body, 22);
    column->addSpacing(16);
    OnboardingStyle::addButtonRow(column, {button_});
}

FirstUseHintsOverlay::~FirstUseHintsOverlay() { dismissTimer_.cancel(); }

FirstUseHintsOverlay* FirstUseHintsOverlay::showOnce(QWidget* host, std::shared_ptr<Executor> mainQueue) {
    // Without a host the flag stays unset, so a later call with one can still show the hints.
    if (TessaraySettings::didShowFirstHints() || !host) return nullptr;
    // Set first, so that a quit while the hints are up does not bring them back.
    TessaraySettings::setDidShowFirstHints(true);
    auto* overlay = new FirstUseHintsOverlay(host, std::move(mainQueue));
    overlay->present();
    return overlay;
}

void FirstUseHintsOverlay::present() {
    raise();
    show();
    animateOpacity(1, fadeInMilliseconds, nullptr);
    dismissTimer_.cancel();
    dismissTimer_ = mainQueue_->postAfter(shownFor, [overlay = QPointer(this)] {
        if (overlay) overlay->close();
    });
}

void FirstUseHintsOverlay::close() {
    dismissTimer_.cancel();
    dismissTimer_ = {};
    // deleteLater() waits for the event loop, so the overlay still exists when the callback
    // starts; the local copy stays valid even if the callback replaces onDismiss.
    animateOpacity(0, fadeOutMilliseconds, [overlay = QPointer(this)] {
        if (!overlay) return;
        overlay->hide();
        overlay->deleteLater();
        if (const auto callback = overlay->onDismiss) callback();
    });
}

void FirstUseHintsOverlay::animateOpacity(qreal to, int milliseconds, std::function<void()> done) {
    auto* animation = new QPropertyAnimation(fade_, "opacity", this);
    animation->setDuration(milliseconds);
    // Starting at the current value avoids a jump: a close when the fade-in has reached 0.4 goes
    // from 0.4 to 0, not from 1.
    animation->setStartValue(fade_->opacity());
    animation->setEndValue(to);
    if (done) connect(animation, &QPropertyAnimation::finished, this, std::move(done));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void FirstUseHintsOverlay::mousePressEvent(QMouseEvent* event) {
    event->accept();
    close();
}

}  // namespace tessaray
