#include "TessarayApp/Mirror/FrameView.h"
#include "TessarayApp/Mirror/KeyEventFacts.h"
#include "TessarayApp/Mirror/MirrorInput.h"
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace tessaray {
namespace {

// The view as the input handling sees it.
class FrameViewPort final : public MirrorInput::View {
public:
    FrameViewPort(FrameView& view, Beeper* beeper) : view_(view), beeper_(beeper) {}

    Size viewSize() const override { return {static_cast<double>(view_.width()), static_cast<double>(view_.height())}; }
    Size videoSize() const override { return view_.videoSize(); }
    TouchMap::Mode touchMode() const override { return view_.touchMode(); }
    bool isLiveResizing() const override { return view_.isLiveResizing && view_.isLiveResizing(); }
    bool manualControlAllowed() const override { return !view_.manualControlAllowed || view_.manualControlAllowed(); }
    void takeFocus() override { view_.setFocus(Qt::MouseFocusReason); }
    void showIndicator(Point at, bool pressing) override {
        if (auto* indicator = view_.touchIndicator()) indicator->show(QPointF(at.x, at.y), pressing);
    }
    void fadeIndicator(double afterSeconds) override {
        if (auto* indicator = view_.touchIndicator()) indicator->scheduleFade(afterSeconds);
    }
    void hideIndicator() override {
        if (auto* indicator = view_.touchIndicator()) indicator->hideIndicator();
    }
    void beep() override {
        if (beeper_) beeper_->beep();
    }
    void showStatus(const std::string& message) override {
        if (view_.showStatusMessage) view_.showStatusMessage(message);
    }

private:
    FrameView& view_;
    Beeper* beeper_;
};

// The port and the input handling live and die together behind the view's one pointer. The view
// has filled in the default clock and main queue already.
struct InputParts {
    InputParts(FrameView& view, const FrameView::Dependencies& dependencies)
        : port(view, dependencies.beeper),
          input({*dependencies.control, port, dependencies.recorder, *dependencies.clock, *dependencies.mainQueue}) {}
    FrameViewPort port;
    MirrorInput input;
};

Point pointIn(const QPointF& position) { return {position.x(), position.y()}; }

// Wheel deltas in the units the input handling scrolls by: points when the platform gives pixel
// deltas, otherwise notches of 120 angle units. Qt's deltas are positive when the content is to
// move down (the wheel turned away, or the system's natural-scrolling choice): the finger then
// moves down the phone, which is the input handling's negative direction.
MirrorInput::Scroll scrollOf(const QWheelEvent& event) {
    MirrorInput::Scroll scroll;
    scroll.at = pointIn(event.position());
    if (!event.pixelDelta().isNull()) {
        scroll.deltaX = -event.pixelDelta().x();
        scroll.deltaY = -event.pixelDelta().y();
    } else {
        scroll.unit = MirrorInput::ScrollUnit::notches;
        scroll.deltaX = -event.angleDelta().x() / 120.0;
        scroll.deltaY = -event.angleDelta().y() / 120.0;
    }
    scroll.ended = event.phase() == Qt::ScrollEnd;
    return scroll;
}

// Tab and Backtab are typed on the phone: without this the widget would move the focus with them
// before its key handler sees them.
class TabKeys final : public QObject {
public:
    TabKeys(QWidget* view, std::weak_ptr<MirrorInput> input) : QObject(view), input_(std::move(input)) {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent() || event->type() != QEvent::KeyPress) return false;
        const auto& key = static_cast<QKeyEvent&>(*event);
        if (key.key() != Qt::Key_Tab && key.key() != Qt::Key_Backtab) return false;
        const auto input = input_.lock();
        if (!input) return false;
        if (const auto facts = makeKeyEventFacts(key)) input->keyDown(*facts);
        event->accept();
        return true;
    }

private:
    std::weak_ptr<MirrorInput> input_;
};

}  // namespace

void FrameView::setUpInput() {
    setFocusPolicy(Qt::StrongFocus);
    auto parts = std::make_shared<InputParts>(*this, dependencies_);
    input_ = std::shared_ptr<MirrorInput>(parts, &parts->input);
    new TabKeys(this, input_);
    touchIndicator_ = new TouchIndicatorOverlay(this, dependencies_.mainQueue);
}

bool FrameView::hasActiveTouch() const { return input_->hasActiveTouch(); }

void FrameView::cancelActiveTouch() { input_->cancelActiveTouch(); }

void FrameView::resetHeldKeys() { input_->resetKeyboard(); }

void FrameView::pasteClipboard(std::function<void(const std::optional<std::string>& text)> pasted) {
    input_->pasteClipboard(std::move(pasted));
}

void FrameView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    event->accept();
    input_->mouseDown(pointIn(event->position()));
}

void FrameView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    event->accept();
    input_->mouseDragged(pointIn(event->position()));
}

void FrameView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    event->accept();
    input_->mouseUp(pointIn(event->position()));
}

void FrameView::wheelEvent(QWheelEvent* event) {
    event->accept();
    input_->scrollWheel(scrollOf(*event));
}

// Every key event is the phone's, also one without a Mac key code: none goes on to the window.
void FrameView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (const auto facts = makeKeyEventFacts(*event)) input_->keyDown(*facts);
}

void FrameView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    if (const auto facts = makeKeyEventFacts(*event)) input_->keyUp(*facts);
}

void FrameView::focusOutEvent(QFocusEvent* event) {
    input_->focusLost();
    QWidget::focusOutEvent(event);
}

}  // namespace tessaray
