/*
 * Turns glyph drawings into icons through an icon engine that redraws the vector shape at whatever
 * size is asked for, so no bitmap is ever scaled. A name is looked up once, when the icon is made;
 * after that the engine holds the glyph, the weight and the colour. The name put on a widget is a
 * separate record that painting never reads.
 */
#include "TessarayApp/Chrome/Symbols.h"

#include "TessarayApp/Chrome/SymbolGlyphs.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace tessaray {

namespace {

constexpr char symbolNameProperty[] = "tessaraySymbolName";
// The pen of a regular symbol on the glyphs' 24-unit square; other weights scale it.
constexpr qreal regularStroke = 1.8;

qreal strokeFactor(SymbolWeight weight) {
    switch (weight) {
    case SymbolWeight::ultraLight: return 0.35;
    case SymbolWeight::thin: return 0.5;
    case SymbolWeight::light: return 0.75;
    case SymbolWeight::regular: return 1.0;
    case SymbolWeight::medium: return 1.15;
    case SymbolWeight::semibold: return 1.3;
    case SymbolWeight::bold: return 1.5;
    case SymbolWeight::heavy: return 1.75;
    case SymbolWeight::black: return 2.0;
    }
    // Reached only by a value outside the enumeration, which is drawn as regular.
    return 1.0;
}

class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(const SymbolGlyphs::Glyph& glyph, SymbolWeight weight, const QColor& color)
        : glyph_(glyph), weight_(weight), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.35f);
        // The shorter side sets the scale and the glyph is centred along the longer one: in a 30
        // by 20 rectangle it takes 20 by 20, starting 5 from the left.
        const qreal side = std::min(rect.width(), rect.height());
        if (side <= 0) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
        painter->scale(side / 24, side / 24);
        // The width is in grid units and shrinks with the scale: medium is 1.8 * 1.15 = 2.07
        // units, about 1.04 pixels on a 12 pixel side.
        QPen pen(color, regularStroke * strokeFactor(weight_), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(color);
        glyph_.draw(*painter);
        painter->restore();
    }

    // At `size` in pixels. QIcon asks for the pixels of high-density screens through here and
    // sets the pixmap's device pixel ratio itself.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        if (size.isEmpty()) return {};
        QPixmap pixmap(size);
        // A new pixmap's contents are undefined, so it must be cleared before the glyph is
        // painted.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new SymbolIconEngine(glyph_, weight_, color_); }
    QString key() const override { return QStringLiteral("tessaray.symbol"); }

private:
    // A reference suffices because the glyphs sit in a constant table that lives as long as the
    // program; a glyph on the stack must not be passed in.
    const SymbolGlyphs::Glyph& glyph_;
    SymbolWeight weight_;
    QColor color_;
};

}  // namespace

namespace Symbols {

std::vector<QString> names() {
    std::vector<QString> result;
    for (const auto& glyph : SymbolGlyphs::all())
        result.push_back(QString::fromUtf8(glyph.name.data(), static_cast<qsizetype>(glyph.name.size())));
    return result;
}

bool exists(const QString& name) { return SymbolGlyphs::find(name.toStdString()) != nullptr; }

QIcon icon(const QString& name, SymbolWeight weight, const QColor& color) {
    const SymbolGlyphs::Glyph* glyph = SymbolGlyphs::find(name.toStdString());
    if (!glyph) return {};
    // QIcon takes ownership of the engine and shares it among its copies.
    return QIcon(new SymbolIconEngine(*glyph, weight, color));
}

void apply(QAbstractButton& button, const QString& name, qreal pointSize, SymbolWeight weight, const QColor& color) {
    const int side = static_cast<int>(std::lround(pointSize));
    button.setIcon(icon(name, weight, color));
    button.setIconSize(QSize(side, side));
    // Recorded even if the name is unknown and the button has just been given an empty icon.
    recordName(button, name);
}

QString nameOf(const QWidget& view) { return view.property(symbolNameProperty).toString(); }

void recordName(QWidget& view, const QString& name) { view.setProperty(symbolNameProperty, name); }

}  // namespace Symbols
}  // namespace tessaray
