/*
 * Shows a card over its host while a device connects, and turns the same card into a failure
 * notice with two buttons. show() fills in the device lines and starts the spinner and the pulsing
 * halo; showFailed() stops both, keeps part of the device text and reveals the buttons;
 * hideAnimated() fades the card out and then emits fadedOut(). Because showFailed() builds on the
 * text already in the detail label and does not make the card visible itself, it is meant to
 * follow show().
 */
#include "TessarayApp/Chrome/ConnectingOverlay.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"
#include "TessarayApp/Chrome/SymbolImageView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace tessaray {

namespace {

constexpr int haloSide = 56;
// Room for the halo at its largest scale.
constexpr int haloBox = 68;
// At its widest the halo measures 56 × 1.18, about 66 across, which fits the box of 68. A larger
// scale needs a larger haloBox, or the circle is cut off at the widget's edge.
constexpr qreal pulseScale = 1.18;
// Time to grow or to shrink; a full pulse takes twice this, 1800 ms.
constexpr int pulseHalfPeriodMs = 900;
constexpr int fadeMilliseconds = 280;
constexpr int connectingDetailLines = 3;
// Two device lines and the blank line take three of these, leaving four for the reason.
constexpr int failureDetailLines = 7;

OverlayCard::Metrics overlayMetrics() {
    OverlayCard::Metrics metrics;
    metrics.backdropAlpha = 0.35;
    metrics.width = OverlayCard::Extent{320, 0, 220};
    metrics.margin = 16;
    return metrics;
}

// The round blue halo behind the phone symbol, drawn at its current scale.
class PulseHalo final : public QWidget {
public:
    // The symbol is a child widget filling the box, so Qt paints it after, and so above, the halo
    // drawn in paintEvent(). It keeps its size while the halo pulses.
    explicit PulseHalo(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(haloBox, haloBox);
        auto* phone = new SymbolImageView(this);
        phone->setSymbol(QStringLiteral("iphone"), 28, SymbolWeight::medium, Qt::white);
        phone->setAccessibleDescription(QStringLiteral("iPhone"));
        phone->setGeometry(rect());
    }
    void setScale(qreal scale) {
        scale_ = scale;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor halo = Colors::systemBlue();
        halo.setAlphaF(0.18f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        // The scale acts on the radius about the box's centre: 28 at rest, about 33 at the peak.
        const qreal radius = haloSide / 2.0 * scale_;
        painter.drawEllipse(QPointF(width() / 2.0, height() / 2.0), radius, radius);
    }

private:
    qreal scale_ = 1;
};

// The ignored width hint stops long text from widening the card.
ElidedLabel* wrappingLabel(QWidget* parent, const QFont& font, const QColor& color, int lines, Qt::Alignment alignment) {
    auto* label = new ElidedLabel(parent);
    label->setFont(font);
    label->setTextColor(color);
    label->setMaximumLines(lines);
    label->setAlignment(alignment);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    return label;
}

QFont chromeFont(qreal pointSize, QFont::Weight weight, bool monospaced = false) {
    return monospaced ? monospacedFont(pointSize, weight) : systemFont(pointSize, weight);
}

}  // namespace

ConnectingOverlay::ConnectingOverlay(QWidget* host) : OverlayCard(host, overlayMetrics()) {
    card()->setBorder(0.5, Colors::white(0.22));
    card()->setTint(Colors::white(0.04));

    pulse_ = new PulseHalo(card());
    spinner_ = new Spinner(card());
    titleLabel_ = wrappingLabel(card(), chromeFont(17, QFont::DemiBold), Colors::label(), 2, Qt::AlignHCenter | Qt::AlignTop);
    titleLabel_->setText(QStringLiteral("Connecting"));
    detailLabel_ = wrappingLabel(card(), chromeFont(12, QFont::Normal), Colors::secondaryLabel(), connectingDetailLines, Qt::AlignHCenter | Qt::AlignTop);
    stepsLabel_ = wrappingLabel(card(), chromeFont(11, QFont::Medium, true), Colors::white(0.7), 6, Qt::AlignLeft | Qt::AlignTop);

    retryButton_ = new QPushButton(QStringLiteral("Try again"), card());
    backButton_ = new QPushButton(QStringLiteral("Choose device"), card());
    connect(retryButton_, &QPushButton::clicked, this, [this] {
        // Copies: the callback may remove this overlay.
        if (const auto callback = onRetry) callback();
    });
    connect(backButton_, &QPushButton::clicked, this, [this] {
        if (const auto callback = onBack) callback();
    });
    actions_ = new QWidget(card());
    auto* actionRow = new QHBoxLayout(actions_);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(10);
    actionRow->addWidget(backButton_);
    actionRow->addWidget(retryButton_);
    setDefaultButton(retryButton_);

    // The halo's box is larger than the halo, so its top sits 22 points down less the extra.
    auto* column = new QVBoxLayout(card());
    column->setContentsMargins(18, 22 - (haloBox - haloSide) / 2, 18, 18);
    column->setSpacing(0);
    column->addWidget(pulse_, 0, Qt::AlignHCenter);
    // The box also has 6 empty points under the resting halo, so 12 - 6 = 6 of spacing still looks
    // like 12 above the spinner.
    column->addSpacing(12 - (haloBox - haloSide) / 2);
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(titleLabel_);
    column->addSpacing(6);
    column->addWidget(detailLabel_);
    column->addSpacing(14);
    auto* stepsRow = new QHBoxLayout;
    stepsRow->setContentsMargins(4, 0, 0, 0);
    stepsRow->addWidget(stepsLabel_);
    column->addLayout(stepsRow);
    column->addSpacing(16);
    column->addWidget(actions_, 0, Qt::AlignHCenter);
    setActionsVisible(false);
}

// showFailed() keeps the first two non-empty lines of this text, so the name and product must stay
// ahead of the shortened identifier. A missing name becomes "iPhone" and a missing product type a
// dash.
QString ConnectingOverlay::detailText(const DeviceInfo& device) {
    const QString name = QString::fromStdString(device.name.value_or("iPhone"));
    QString product = QString::fromStdString(device.productType.value_or("—")) + QStringLiteral("  ·  ");
    if (device.productVersion) product += QStringLiteral("iOS ") + QString::fromStdString(*device.productVersion);
    const QString udid = QString::fromStdString(device.udid).left(12) + QStringLiteral("…");
    return name + QLatin1Char('\n') + product + QLatin1Char('\n') + udid;
}

void ConnectingOverlay::show(const DeviceInfo& device, const QString& step) {
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) fade->setOpacity(1);
    setVisible(true);
    // Undoes the higher limit set by showFailed(), so that a new attempt returns to the three
    // lines detailText() makes.
    detailLabel_->setMaximumLines(connectingDetailLines);
    detailLabel_->setText(detailText(device));
    titleLabel_->setText(step);
    setActionsVisible(false);
    spinner_->start();
    startPulse();
}

void ConnectingOverlay::showFailed(const QString& title, const QString& detail, const std::vector<QString>& steps) {
    titleLabel_->setText(title);
    // Without a reason the device lines stay as they are, identifier included.
    if (!detail.isEmpty()) {
        QStringList kept;
        // Keeps the name and product and drops the identifier to make room for the reason. A
        // second failure also takes only these two lines, so its reason replaces the earlier one
        // and does not pile up below it.
        for (const QString& line : detailLabel_->text().split(QLatin1Char('\n'))) {
            if (line.isEmpty()) continue;
            kept.push_back(line);
            if (kept.size() == 2) break;
        }
        detailLabel_->setText(kept.join(QLatin1Char('\n')) + QStringLiteral("\n\n") + detail);
    }
    QStringList lines;
    for (const QString& line : steps) lines.push_back(line);
    // An empty list of steps clears what an earlier failure left here.
    stepsLabel_->setText(lines.join(QLatin1Char('\n')));
    // The device lines, a blank line and the reason: three lines would cut the reason off.
    detailLabel_->setMaximumLines(failureDetailLines);
    setActionsVisible(true);
    spinner_->stop();
    stopPulse();
}

void ConnectingOverlay::hideAnimated() {
    spinner_->stop();
    stopPulse();
    // The buttons go at once, so neither can be clicked while the card fades.
    setActionsVisible(false);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    // The effect stays installed after the first fade and is reused, since setting another would
    // delete the one in place.
    if (!fade) {
        fade = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(fade);
    }
    auto* animation = new QPropertyAnimation(fade, "opacity", this);
    animation->setDuration(fadeMilliseconds);
    // Starts from the present opacity, so a card already partly faded does not jump back to full.
    animation->setStartValue(fade->opacity());
    animation->setEndValue(0.0);
    // Owned by the overlay, so a removed overlay takes its animation and this completion along.
    connect(animation, &QPropertyAnimation::finished, this, [this, fade] {
        // Hidden before the opacity is restored; the other way round the card could flash at full
        // strength. The reset leaves it opaque for the next time it is shown.
        setVisible(false);
        fade->setOpacity(1);
        Q_EMIT fadedOut();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ConnectingOverlay::startPulse() {
    // Ends any earlier loop, so repeated calls to show() never leave two animations driving the
    // halo.
    stopPulse();
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(2 * pulseHalfPeriodMs);
    animation->setStartValue(1.0);
    animation->setKeyValueAt(0.5, pulseScale);
    animation->setEndValue(1.0);
    // The easing covers the whole loop and not each half. At 450 ms, a quarter of the way, eased
    // progress is about 0.146, which gives a scale of 1 + 0.18 × 0.146 / 0.5, about 1.05.
    animation->setEasingCurve(QEasingCurve::InOutSine);
    animation->setLoopCount(-1);
    auto* halo = static_cast<PulseHalo*>(pulse_);
    // With the halo as the connection's context, the connection ends when the halo is destroyed,
    // and the captured pointer is not used after that.
    connect(animation, &QVariantAnimation::valueChanged, halo, [halo](const QVariant& value) { halo->setScale(value.toReal()); });
    animation->setObjectName(QStringLiteral("pulse"));
    animation->start();
    pulseAnim_ = animation;
}

// May be called with no pulse running: it then only puts the halo back to its resting size.
// Clearing the pointer keeps a later call from touching an animation already due for deletion.
void ConnectingOverlay::stopPulse() {
    if (pulseAnim_) {
        pulseAnim_->stop();
        pulseAnim_->deleteLater();
    }
    pulseAnim_ = nullptr;
    static_cast<PulseHalo*>(pulse_)->setScale(1);
}

// The row is hidden along with its buttons, so the column gives it no height while the card is
// waiting.
void ConnectingOverlay::setActionsVisible(bool visible) {
    retryButton_->setVisible(visible);
    backButton_->setVisible(visible);
    actions_->setVisible(visible);
}

}  // namespace tessaray
