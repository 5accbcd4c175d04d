#pragma once

// The texts a user cannot read whole in a laid-out window: a label shortened with an ellipsis,
// lines that run past its height, a label or button narrower than its text, the placeholder of an
// empty field shortened, or a view that its parents cut off. Texts inside scrolling views are
// left out: those are read by scrolling.

#include "TessarayApp/Chrome/ElidedLabel.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

#include <string>
#include <vector>

namespace tessaray::testing {

namespace cut_texts_detail {

// The text without its spaces and line breaks: lines may break at any of them, or between two
// characters that had none.
inline QString words(const QString& text) {
    QString result;
    for (const QChar c : text)
        if (!c.isSpace()) result.append(c);
    return result;
}

inline bool insideScrollingView(const QWidget& view, const QWidget& root) {
    for (const QWidget* parent = view.parentWidget(); parent && parent != &root; parent = parent->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(parent)) return true;
    return false;
}

// Whether the parents up to `root` show all of `view`.
inline bool shownWhole(const QWidget& view, const QWidget& root) {
    QRect area = view.rect();
    const QWidget* child = &view;
    for (const QWidget* parent = view.parentWidget(); parent; parent = parent->parentWidget()) {
        area.translate(child->pos());
        if (!parent->rect().contains(area)) return false;
        if (parent == &root) break;
        child = parent;
    }
    return true;
}

// The width in which an empty field draws its placeholder, as the line edit finds it when it
// paints: its contents rectangle, less its text margins and 2 points on each side.
inline int placeholderRoom(const QLineEdit& field) {
    QStyleOptionFrame option;
    option.initFrom(&field);
    option.lineWidth = field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &field) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents = field.style()->subElementRect(QStyle::SE_LineEditContents, &option, &field);
    return contents.marginsRemoved(field.textMargins()).width() - 2 * 2;
}

inline std::string describe(const QWidget& view, const QString& text, const char* why) {
    return std::string(view.metaObject()->className()) + " \"" + text.toStdString() + "\": " + why + " (" +
           std::to_string(view.width()) + "x" + std::to_string(view.height()) + ")";
}

}  // namespace cut_texts_detail

inline std::vector<std::string> cutTexts(const QWidget& root) {
    using namespace cut_texts_detail;
    std::vector<std::string> cut;
    for (const QWidget* view : root.findChildren<const QWidget*>()) {
        if (!view->isVisibleTo(&root) || insideScrollingView(*view, root)) continue;
        QString text;
        if (const auto* label = qobject_cast<const ElidedLabel*>(view)) {
            text = label->text();
            if (text.isEmpty()) continue;
            const QStringList lines = label->visibleLines();
            if (words(lines.join(QLatin1Char(' '))) != words(text)) cut.push_back(describe(*view, text, "shortened"));
            else if (static_cast<int>(lines.size() - 1) * QFontMetrics(label->font()).lineSpacing() +
                         QFontMetrics(label->font()).height() > label->height() + 1)
                cut.push_back(describe(*view, text, "taller than its place"));
        } else if (const auto* label = qobject_cast<const QLabel*>(view)) {
            text = label->text();
            if (text.isEmpty() || label->textFormat() == Qt::RichText) continue;
            const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                                : label->sizeHint().width() <= label->width();
            if (!fits) cut.push_back(describe(*view, text, "narrower than its text"));
        } else if (const auto* field = qobject_cast<const QLineEdit*>(view)) {
            text = field->placeholderText();
            if (!field->text().isEmpty() || text.isEmpty()) continue;
            if (QFontMetrics(field->font()).horizontalAdvance(text) > placeholderRoom(*field))
                cut.push_back(describe(*view, text, "placeholder shortened"));
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(view)) {
            text = button->text();
            const auto* tool = qobject_cast<const QToolButton*>(view);
            // A symbol-only button shows its title as a tooltip.
            if (text.isEmpty() || (tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)) continue;
            const int needed = QFontMetrics(button->font()).horizontalAdvance(text.remove(QLatin1Char('&'))) +
                               (button->icon().isNull() ? 0 : button->iconSize().width() + 4);
            if (needed > button->width()) cut.push_back(describe(*view, button->text(), "narrower than its title"));
        } else {
            continue;
        }
        if (!shownWhole(*view, root)) cut.push_back(describe(*view, text, "cut off by its parents"));
    }
    return cut;
}

}  // namespace tessaray::testing
