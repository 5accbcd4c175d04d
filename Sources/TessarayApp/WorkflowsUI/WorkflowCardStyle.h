#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <string_view>

namespace tessaray {

class RoundedFillView;

// The look that the workflow bar and the timeline share.
namespace WorkflowCardStyle {

// A rounded card behind every child of `host` that follows its size: white at `fillAlpha`, a
// 0.5-point border of white at `borderAlpha`.
RoundedFillView* installBackground(QWidget* host, qreal cornerRadius, qreal fillAlpha, qreal borderAlpha);
QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal);
// Digits of one width, for counts and step numbers.
QFont monospacedDigitFont(qreal pointSize, QFont::Weight weight);
QString text(std::string_view utf8);

}  // namespace WorkflowCardStyle
}  // namespace tessaray
