/*
 * Draws each symbol from a few geometric primitives on a 24 by 24 grid whose y axis points down,
 * and finds the drawing function by name. The small path builders at the top return shapes, and
 * stroke and fill put them on the painter with the pen and brush the caller has set, so the glyph
 * functions carry no colour or weight of their own. Cut-outs are made by subtracting paths, which
 * leaves real holes that show the background. The table at the end ties names to functions and is
 * sorted during compilation, which the binary search in find relies on.
 */
#include "TessarayApp/Chrome/SymbolGlyphs.h"

#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tessaray::SymbolGlyphs {

namespace {

QPointF onCircle(QPointF centre, qreal radius, qreal degrees) {
    const qreal radians = degrees * std::numbers::pi / 180;
    // Angles count counter-clockwise from 3 o'clock, as QPainterPath's arcs do; y grows downwards.
    return {centre.x() + radius * std::cos(radians), centre.y() - radius * std::sin(radians)};
}

QRectF circleBox(QPointF centre, qreal radius) { return {centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius}; }

QPainterPath circle(QPointF centre, qreal radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath polygon(std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    // Closing gives the last corner a join like the others; polyline leaves its path open, so its
    // two ends get the pen's caps.
    path.closeSubpath();
    return path;
}

QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    return path;
}

QPainterPath arc(QPointF centre, qreal radius, qreal startDegrees, qreal sweepDegrees) {
    QPainterPath path;
    // arcTo draws a straight line from the current point to the arc's start, so without this move
    // a stray line from the origin would appear.
    path.arcMoveTo(circleBox(centre, radius), startDegrees);
    path.arcTo(circleBox(centre, radius), startDegrees, sweepDegrees);
    return path;
}

// A filled arrowhead at the end of an arc that runs clockwise (a negative sweep) and ends at
// `endDegrees`, pointing the way the arc goes.
QPainterPath clockwiseArrowHead(QPointF centre, qreal radius, qreal endDegrees, qreal size) {
    const qreal radians = endDegrees * std::numbers::pi / 180;
    const QPointF end = onCircle(centre, radius, endDegrees);
    // This is the clockwise tangent in y-down coordinates: at 90 degrees, the top of the circle,
    // it is (1, 0), pointing right.
    const QPointF along(std::sin(radians), std::cos(radians));
    const QPointF across(-along.y(), along.x());
    // The tip lies 0.7 of the size beyond the arc's end and the base 0.35 behind it, so the head
    // covers the stroke's round cap. Size 5 gives a head 5.25 long and 6 wide.
    return polygon({end + along * size * 0.7, end - along * size * 0.35 + across * size * 0.6,
                    end - along * size * 0.35 - across * size * 0.6});
}

// A four-pointed sparkle with concave sides.
QPainterPath sparkle(QPointF centre, qreal radius) {
    // The control points sit this close to the centre to pull the sides inwards; a larger share of
    // the radius would make the points fatter.
    const qreal k = radius * 0.16;
    const qreal x = centre.x();
    const qreal y = centre.y();
    QPainterPath path(QPointF(x, y - radius));
    path.quadTo(x + k, y - k, x + radius, y);
    path.quadTo(x + k, y + k, x, y + radius);
    path.quadTo(x - k, y + k, x - radius, y);
    path.quadTo(x - k, y - k, x, y - radius);
    path.closeSubpath();
    return path;
}

void stroke(QPainter& painter, const QPainterPath& path) { painter.strokePath(path, painter.pen()); }

// Filled shapes take an outline of part of the pen's width, so that they gain weight too.
void fill(QPainter& painter, const QPainterPath& path) {
    painter.fillPath(path, painter.brush());
    // The outline is set on a copy, so the painter's own pen keeps its width for later strokes. A
    // pen of 1.8 gives an outline of 0.9, half of which, 0.45, lies outside the shape and also
    // narrows any hole in it by as much on each side.
    QPen outline = painter.pen();
    outline.setWidthF(outline.widthF() * 0.5);
    painter.strokePath(path, outline);
}

void line(QPainter& painter, QPointF from, QPointF to) { stroke(painter, polyline({from, to})); }

void phoneBody(QPainter& painter) { stroke(painter, roundedRect({6, 2, 12, 20}, 3)); }

void iphone(QPainter& painter) {
    phoneBody(painter);
    fill(painter, roundedRect({9.5, 3, 5, 1.8}, 0.9));
}

void iphoneGen3(QPainter& painter) {
    phoneBody(painter);
    fill(painter, roundedRect({10.3, 4.6, 3.4, 1.4}, 0.7));
}

void iphoneLandscape(QPainter& painter) {
    stroke(painter, roundedRect({2, 6, 20, 12}, 3));
    fill(painter, roundedRect({3, 9.5, 1.8, 5}, 0.9));
}

void cableConnector(QPainter& painter) {
    stroke(painter, roundedRect({7.5, 2.5, 9, 11}, 2));
    fill(painter, roundedRect({10, 5.5, 4, 2}, 1));
    fill(painter, roundedRect({10, 13.5, 4, 3}, 0.5));
    line(painter, {12, 16.5}, {12, 22});
}

void wifi(QPainter& painter) {
    const QPointF centre(12, 19.5);
    // Each arc runs from 45 to 135 degrees, a quarter circle centred on straight up. The equal
    // radius step of 4.5 keeps the bands evenly spaced above the dot.
    for (const qreal radius : {4.5, 9.0, 13.5}) stroke(painter, arc(centre, radius, 45, 90));
    fill(painter, circle(centre, 1.5));
}

void sparkles(QPainter& painter) {
    fill(painter, sparkle({10, 14}, 8));
    fill(painter, sparkle({18.5, 5.5}, 3.5));
    fill(painter, sparkle({19.5, 18}, 2.5));
}

void sparklesTv(QPainter& painter) {
    stroke(painter, roundedRect({2, 4, 20, 14}, 2.5));
    line(painter, {8, 21}, {16, 21});
    fill(painter, sparkle({12, 11}, 4.5));
}

void arrowClockwise(QPainter& painter) {
    const QPointF centre(12, 13);
    // From 60 degrees, 300 clockwise ends at -240, which is 120, the angle given to the arrowhead
    // below. Start, sweep and head angle must be changed together.
    stroke(painter, arc(centre, 8, 60, -300));
    fill(painter, clockwiseArrowHead(centre, 8, 120, 5));
}

void arrowTriangleTwoCirclepath(QPainter& painter) {
    const QPointF centre(12, 12);
    // The two arcs are the same shape half a turn apart: 160 - 130 = 30 and 340 - 130 = 210 are
    // the head angles. Between them remain two gaps of 50 degrees for the arrowheads.
    stroke(painter, arc(centre, 7.5, 160, -130));
    fill(painter, clockwiseArrowHead(centre, 7.5, 30, 5));
    stroke(painter, arc(centre, 7.5, 340, -130));
    fill(painter, clockwiseArrowHead(centre, 7.5, 210, 5));
}

void exclamationmarkTriangle(QPainter& painter) {
    stroke(painter, polygon({{12, 3}, {22, 20.5}, {2, 20.5}}));
    line(painter, {12, 9}, {12, 14.5});
    fill(painter, circle({12, 17.5}, 1.1));
}

void chartBarFill(QPainter& painter) {
    // All three bars end at y 21, so a change to a bar's top needs the opposite change to its
    // height.
    fill(painter, roundedRect({3.5, 13, 4.5, 8}, 1));
    fill(painter, roundedRect({9.75, 8, 4.5, 13}, 1));
    fill(painter, roundedRect({16, 3, 4.5, 18}, 1));
}

void safari(QPainter& painter) {
    stroke(painter, circle({12, 12}, 9.5));
    // The needle's points mirror each other through (12, 12), with the narrow waist across the
    // middle.
    fill(painter, polygon({{16.5, 7.5}, {13.2, 13.2}, {7.5, 16.5}, {10.8, 10.8}}));
}

void cameraFill(QPainter& painter) {
    // The hump reaches down to 7.5, below the body's top at 7, so that the union is one shape and
    // the outline draws no seam between them.
    QPainterPath body = roundedRect({2, 7, 20, 13}, 3).united(polygon({{8, 7.5}, {9.5, 4.5}, {14.5, 4.5}, {16, 7.5}}));
    // The lens is a disc of radius 2.4 inside a hole of radius 4.2. The outline eats into that 1.8
    // wide ring from both sides, so heavier pens leave less of it.
    body = body.subtracted(circle({12, 13.5}, 4.2)).united(circle({12, 13.5}, 2.4));
    fill(painter, body);
}

void recordCircle(QPainter& painter) {
    stroke(painter, circle({12, 12}, 9.5));
    fill(painter, circle({12, 12}, 5));
}

void gearshapeFill(QPainter& painter) {
    const QPointF centre(12, 12);
    QPolygonF outline;
    constexpr int teeth = 8;
    for (int i = 0; i < teeth; ++i) {
        const qreal middle = i * 360.0 / teeth;
        // A tooth spans 32 degrees at radius 8 and narrows to 20 at radius 10.5. The first one
        // ends at 16 degrees and the next starts at 45 - 16 = 29, which leaves a valley of 13
        // degrees.
        outline << onCircle(centre, 8, middle - 16) << onCircle(centre, 10.5, middle - 10)
                << onCircle(centre, 10.5, middle + 10) << onCircle(centre, 8, middle + 16);
    }
    QPainterPath gear;
    gear.addPolygon(outline);
    gear.closeSubpath();
    fill(painter, gear.subtracted(circle(centre, 3.5)));
}

void houseFill(QPainter& painter) {
    const QPainterPath house =
        polygon({{12, 3}, {21.5, 11.5}, {19, 11.5}, {19, 21}, {5, 21}, {5, 11.5}, {2.5, 11.5}});
    // The door reaches 21.5, past the wall's base at 21, so it opens through the bottom edge and
    // leaves no sliver under it.
    fill(painter, house.subtracted(roundedRect({10, 14.5, 4, 7}, 0.5)));
}

void lockFill(QPainter& painter) {
    fill(painter, roundedRect({5, 10.5, 14, 10.5}, 2));
    QPainterPath shackle(QPointF(8, 10.5));
    shackle.lineTo(8, 7.5);
    // The arc starts at (8, 7.5), exactly where the left leg ends, and goes clockwise over the top
    // to (16, 7.5). Moving the leg or the circle alone would add a connecting line.
    shackle.arcTo(circleBox({12, 7.5}, 4), 180, -180);
    shackle.lineTo(16, 10.5);
    stroke(painter, shackle);
}

void lockOpen(QPainter& painter) {
    stroke(painter, roundedRect({5, 10.5, 14, 10.5}, 2));
    fill(painter, circle({12, 15.75}, 1.3));
    QPainterPath shackle(QPointF(16, 10.5));
    shackle.lineTo(16, 6.5);
    shackle.arcTo(circleBox({12, 6.5}, 4), 0, 180);
    // Drawn from the right, the side that stays attached, the shackle ends at y 8, short of the
    // body's top at 10.5; that gap makes the lock look open.
    shackle.lineTo(8, 8);
    stroke(painter, shackle);
}

void hammerFill(QPainter& painter) {
    painter.save();
    painter.translate(12, 12);
    // The hammer is laid out upright and turned clockwise about the grid's centre, which brings
    // its head to the upper right. The save and restore keep the turn from reaching whatever is
    // painted next.
    painter.rotate(45);
    painter.translate(-12, -12);
    fill(painter, roundedRect({6, 3.5, 12, 5}, 1.2));
    fill(painter, roundedRect({10.75, 8.5, 2.5, 12.5}, 1.25));
    painter.restore();
}

void squareStack3dUpFill(QPainter& painter) {
    fill(painter, polygon({{12, 2.5}, {21, 7.5}, {12, 12.5}, {3, 7.5}}));
    // The lower two layers show only their front edges, each 4.5 below the one above, as the top
    // layer would hide the rest.
    stroke(painter, polyline({{3, 12}, {12, 17}, {21, 12}}));
    stroke(painter, polyline({{3, 16.5}, {12, 21.5}, {21, 16.5}}));
}

// The shape stops at x 12, leaving the right half free for the minus or plus.
void speaker(QPainter& painter) { fill(painter, polygon({{3, 9}, {7, 9}, {12, 4.5}, {12, 19.5}, {7, 15}, {3, 15}})); }

void speakerMinusFill(QPainter& painter) {
    speaker(painter);
    line(painter, {15, 12}, {21, 12});
}

void speakerPlusFill(QPainter& painter) {
    speaker(painter);
    line(painter, {15, 12}, {21, 12});
    line(painter, {18, 9}, {18, 15});
}

void chevronLeft(QPainter& painter) { stroke(painter, polyline({{15, 4}, {8, 12}, {15, 20}})); }

void chevronRight(QPainter& painter) { stroke(painter, polyline({{9, 4}, {16, 12}, {9, 20}})); }

void playFill(QPainter& painter) { fill(painter, polygon({{7, 4}, {20, 12}, {7, 20}})); }

void stopFill(QPainter& painter) { fill(painter, roundedRect({5, 5, 14, 14}, 2.5)); }

void stopCircleFill(QPainter& painter) {
    fill(painter, circle({12, 12}, 10).subtracted(roundedRect({8.5, 8.5, 7, 7}, 1.2)));
}

void pauseCircleFill(QPainter& painter) {
    fill(painter, circle({12, 12}, 10)
                      .subtracted(roundedRect({8.5, 7.5, 2.4, 9}, 1))
                      .subtracted(roundedRect({13.1, 7.5, 2.4, 9}, 1)));
}

void squareAndArrowUp(QPainter& painter) {
    // The box's top edge is left open between x 8.5 and 15.5, where the arrow's shaft passes
    // through.
    stroke(painter, polyline({{8.5, 9}, {5, 9}, {5, 21}, {19, 21}, {19, 9}, {15.5, 9}}));
    line(painter, {12, 2.5}, {12, 14.5});
    stroke(painter, polyline({{8, 6.5}, {12, 2.5}, {16, 6.5}}));
}

void trash(QPainter& painter) {
    line(painter, {3.5, 6}, {20.5, 6});
    stroke(painter, polyline({{9, 6}, {9.5, 3}, {14.5, 3}, {15, 6}}));
    stroke(painter, polyline({{5.5, 6}, {6.8, 21}, {17.2, 21}, {18.5, 6}}));
    line(painter, {10, 10}, {10, 17.5});
    line(painter, {14, 10}, {14, 17.5});
}

void handTapFill(QPainter& painter) {
    stroke(painter, arc({10, 7}, 4.5, 20, 140));
    fill(painter, roundedRect({8.5, 6, 3.5, 11}, 1.75));
    fill(painter, roundedRect({8.5, 12, 11, 10}, 3.5));
}

void handDrawFill(QPainter& painter) {
    QPainterPath squiggle(QPointF(3, 18));
    // The two curves meet at (12, 14) with nearly equal slopes, so no visible kink shows there.
    squiggle.cubicTo(6, 10, 9, 22, 12, 14);
    squiggle.cubicTo(14, 9, 17, 9, 21, 5);
    stroke(painter, squiggle);
    fill(painter, circle({21, 5}, 2));
}

void keyboardFill(QPainter& painter) {
    QPainterPath body = roundedRect({1.5, 5, 21, 14}, 2.5);
    // The last column starts at 3.8 + 5 * 2.9 = 18.3 and ends at 20.2, which leaves 2.3 to the
    // body's right edge, the same as on the left.
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 6; ++column)
            body = body.subtracted(roundedRect({3.8 + column * 2.9, 7.5 + row * 3.3, 1.9, 2}, 0.4));
    fill(painter, body.subtracted(roundedRect({7, 14.5, 10, 2}, 0.5)));
}

void keyFill(QPainter& painter) {
    fill(painter, circle({7.5, 12}, 5).subtracted(circle({6.5, 12}, 1.6)));
    // The shaft starts at 11.5, inside the bow's right edge at 12.5, so the separately filled
    // parts overlap without a gap.
    fill(painter, polygon({{11.5, 10.8}, {22, 10.8}, {22, 15.5}, {19.5, 15.5}, {19.5, 13.2}, {17.5, 13.2}, {17.5, 15},
                           {15.5, 15}, {15.5, 13.2}, {11.5, 13.2}}));
}

void switchTwo(QPainter& painter) {
    // A radius of half the height makes the ends full semicircles, and the knobs sit at those
    // semicircles' centres, at opposite ends.
    stroke(painter, roundedRect({3, 3.5, 18, 7}, 3.5));
    fill(painter, circle({17.5, 7}, 2.2));
    stroke(painter, roundedRect({3, 13.5, 18, 7}, 3.5));
    fill(painter, circle({6.5, 17}, 2.2));
}

void buttonProgrammable(QPainter& painter) {
    stroke(painter, circle({12, 12}, 9.5));
    fill(painter, circle({12, 12}, 4.5));
}

// The rows may stand in any order, but the array's size must follow their number: a row too many
// does not compile, and one too few leaves an entry with an empty name and a null function that
// callers of all() would meet.
constexpr auto glyphs = [] {
    std::array<Glyph, 36> table{{
        {"arrow.clockwise", arrowClockwise},
        {"arrow.triangle.2.circlepath", arrowTriangleTwoCirclepath},
        {"cable.connector", cableConnector},
        {"camera.fill", cameraFill},
        {"chart.bar.fill", chartBarFill},
        {"chevron.left", chevronLeft},
        {"chevron.right", chevronRight},
        {"exclamationmark.triangle", exclamationmarkTriangle},
        {"gearshape.fill", gearshapeFill},
        {"hammer.fill", hammerFill},
        {"house.fill", houseFill},
        {"iphone", iphone},
        {"iphone.gen3", iphoneGen3},
        {"iphone.landscape", iphoneLandscape},
        {"lock.fill", lockFill},
        {"lock.open", lockOpen},
        {"record.circle", recordCircle},
        {"safari", safari},
        {"sparkles", sparkles},
        {"sparkles.tv", sparklesTv},
        {"speaker.minus.fill", speakerMinusFill},
        {"speaker.plus.fill", speakerPlusFill},
        {"square.stack.3d.up.fill", squareStack3dUpFill},
        {"wifi", wifi},
        {"play.fill", playFill},
        {"stop.fill", stopFill},
        {"stop.circle.fill", stopCircleFill},
        {"pause.circle.fill", pauseCircleFill},
        {"square.and.arrow.up", squareAndArrowUp},
        {"trash", trash},
        {"hand.tap.fill", handTapFill},
        {"hand.draw.fill", handDrawFill},
        {"keyboard.fill", keyboardFill},
        {"key.fill", keyFill},
        {"switch.2", switchTwo},
        {"button.programmable", buttonProgrammable},
    }};
    std::sort(table.begin(), table.end(), [](const Glyph& a, const Glyph& b) { return a.name < b.name; });
    return table;
}();

}  // namespace

std::span<const Glyph> all() { return glyphs; }

const Glyph* find(std::string_view name) {
    // The search gives the first name not below the key, which for an unknown name is merely a
    // neighbour: "lock" lands on "lock.fill". Hence the equality test, after the check for the
    // end.
    const auto found = std::lower_bound(glyphs.begin(), glyphs.end(), name,
                                        [](const Glyph& glyph, std::string_view key) { return glyph.name < key; });
    return found != glyphs.end() && found->name == name ? &*found : nullptr;
}

}  // namespace tessaray::SymbolGlyphs
