#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>

#include <vector>

namespace tessaray {

enum class SymbolWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

// The system symbols the chrome shows, drawn with QPainter (a plain machine has no icon theme to
// take them from), at any size and weight. Views record the name they asked for, so that what a
// view shows can be read without looking at pixels.
namespace Symbols {

// Every name that has a drawing, sorted.
std::vector<QString> names();
bool exists(const QString& name);

// `name` in `color` at `weight`, drawn afresh at whatever size it is painted; a null icon when no
// symbol has that name.
QIcon icon(const QString& name, SymbolWeight weight, const QColor& color);

// Shows the symbol on `button` at `pointSize` (empty for an unknown name) and records the name.
void apply(QAbstractButton& button, const QString& name, qreal pointSize, SymbolWeight weight, const QColor& color);

// The symbol name that `view` was given (through apply() or a SymbolImageView); empty for none.
QString nameOf(const QWidget& view);
// Records `name` as the symbol that `view` shows.
void recordName(QWidget& view, const QString& name);

}  // namespace Symbols
}  // namespace tessaray
