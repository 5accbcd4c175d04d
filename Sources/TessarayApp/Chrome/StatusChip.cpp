/*
 * Decides which of three texts the chip shows: a timed message comes first, then a standing
 * condition, then the periodic line. A line that arrives while either of the others is up is held,
 * and endMessage, reached from the time-out or from clearCondition, picks what comes next. Each
 * text change and resize also refits the height.
 */
#include "TessarayApp/Chrome/StatusChip.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"

#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace tessaray {

namespace {

constexpr int horizontalInset = 10;
constexpr int verticalInset = 4;

}  // namespace

StatusChip::StatusChip(QWidget* parent, Executor* timers)
    : QWidget(parent),
      effect_(new MaterialView(Material::hudWindow, this)),
      label_(new ElidedLabel(effect_)),
      timers_(timers) {
    // The width is ignored so that a long text cannot widen the layout; it wraps and asks for more
    // height instead.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    effect_->setCornerRadius(8);
    effect_->setTint(Colors::black(0.25));
    effect_->setBorder(0.5, Colors::white(0.18));
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    label_->setFont(monospacedFont(10, QFont::Medium));
    label_->setTextColor(Colors::white(0.88));
    label_->setAlignment(Qt::AlignCenter);
    label_->setMaximumLines(0);
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* inset = new QVBoxLayout(effect_);
    inset->setContentsMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
    inset->addWidget(label_);
}

QSize StatusChip::sizeHint() const {
    const QSize text = label_->sizeHint();
    return {text.width() + 2 * horizontalInset, text.height() + 2 * verticalInset};
}

int StatusChip::heightForWidth(int width) const {
    return label_->heightForWidth(std::max(0, width - 2 * horizontalInset)) + 2 * verticalInset;
}

void StatusChip::setText(const QString& text) {
    label_->setText(text);
    fitHeight();
}

void StatusChip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitHeight();
}

void StatusChip::fitHeight() {
    const int height = heightForWidth(width());
    // setGeometry below triggers resizeEvent, which calls this method again; the equal height ends
    // that second pass.
    if (height == this->height() || width() <= 0) return;
    const int bottom = y() + this->height();
    // With y 100 and height 20 the bottom is 120; a text that needs 34 moves y to 86.
    setGeometry(x(), bottom - height, width(), height);
}

// The time-out captured this chip; it must not outlive it.
StatusChip::~StatusChip() { messageTimer_.cancel(); }

void StatusChip::setLine(const QString& line) {
    if (messageUp_ || condition_) {
        heldLine_ = line;
        return;
    }
    setText(line);
}

void StatusChip::showMessage(const QString& message) {
    setText(message);
    // Before the reveal no time-out starts and messageUp_ stays false, so the next status line may
    // replace the message at once.
    if (!revealed_) return;
    // Otherwise the earlier message's time-out would end this one early.
    messageTimer_.cancel();
    messageUp_ = true;
    show();
    // The main executor is looked up only now: it may be installed after the chip is made.
    Executor& timers = timers_ ? *timers_ : MainExecutor::get();
    messageTimer_ = timers.postAfter(messageDuration, [this] { endMessage(); });
}

void StatusChip::setRevealed() {
    if (revealed_) return;
    revealed_ = true;
    hide();
}

void StatusChip::showCondition(const QString& condition) {
    condition_ = condition;
    if (messageUp_) return;
    setText(condition);
    if (revealed_) show();
}

void StatusChip::clearCondition() {
    if (!condition_) return;
    condition_.reset();
    // The running message keeps its time; its time-out then finds no condition and hides the chip
    // or brings back the held line.
    if (messageUp_) return;
    endMessage();
}

void StatusChip::endMessage() {
    messageUp_ = false;
    if (condition_) {
        setText(*condition_);
        return;
    }
    if (revealed_) hide();
    // The exchange empties the held line, so a later message's end cannot bring it back stale.
    if (heldLine_) setText(*std::exchange(heldLine_, std::nullopt));
}

}  // namespace tessaray
