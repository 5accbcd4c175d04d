/*
 * Gives cards their shared look: a translucent rounded background laid behind a widget's contents,
 * plus fonts and text conversion. The background belongs to its host and sits outside any layout,
 * so an event filter copies the host's size to it.
 */
#include "TessarayApp/WorkflowsUI/WorkflowCardStyle.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"
#include "TessarayApp/Chrome/QtText.h"
#include "TessarayApp/Chrome/RoundedFillView.h"

#include <QEvent>

namespace tessaray::WorkflowCardStyle {

namespace {

// Keeps the background as large as its host.
class FollowSize final : public QObject {
public:
    // Owned by the background, so the filter cannot outlive the widget it resizes.
    FollowSize(QWidget* host, QWidget* background) : QObject(background), background_(background) {
        host->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) background_->setGeometry(static_cast<QWidget*>(watched)->rect());
        // False lets the host handle the resize itself as well.
        return false;
    }

private:
    QWidget* background_;
};

}  // namespace

RoundedFillView* installBackground(QWidget* host, qreal cornerRadius, qreal fillAlpha, qreal borderAlpha) {
    auto* background = new RoundedFillView(host);
    background->setCornerRadius(cornerRadius);
    background->setFill(Colors::white(fillAlpha));
    background->setBorder(0.5, Colors::white(borderAlpha));
    background->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The filter sees only later resizes, so the present size is set here.
    background->setGeometry(host->rect());
    // Puts it beneath the children the host already has; those added later stack above it.
    background->lower();
    new FollowSize(host, background);
    return background;
}

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

QFont monospacedDigitFont(qreal pointSize, QFont::Weight weight) { return monospacedFont(pointSize, weight); }

QString text(std::string_view utf8) { return qtText(utf8); }

}  // namespace tessaray::WorkflowCardStyle
