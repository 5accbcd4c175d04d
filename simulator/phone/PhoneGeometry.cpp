/*
 * Computes the rectangles of the simulated screen from the frame size and finds which of them a
 * point falls in. Point sizes are multiplied by a scale taken from the width alone, while some
 * overlays are placed by fractions of the height, so a short frame can squeeze or cut off content.
 * The hit tests call the same rectangle methods that give the layout, so a change to a rectangle
 * moves its touch target too. No state changes after construction; scroll offsets and item counts
 * come from the caller.
 */
#include "PhoneGeometry.h"

#include <algorithm>
#include <cmath>

namespace phonesim {

namespace {
constexpr double statusBarPoints = 47;
constexpr double titleTopPoints = 56;
constexpr double titleHeightPoints = 44;
constexpr double contentTopPoints = 110;
constexpr double iconPoints = 60;
// Must exceed the 82 points that an icon, the gap under it and its label take (60 + 4 + 18), or
// labels would run into the next row of icons.
constexpr double iconRowPoints = 96;
constexpr double listRowPoints = 44;
// A phone's keyboard in portrait: four rows of 42-point keys 54 points apart, 8 points under the
// panel's top edge, and the strip under them down to the screen's edge.
constexpr double keyboardPoints = 291;
constexpr double keyRowTopPoints = 8;
constexpr double keyRowPitchPoints = 54;
constexpr double keyHeightPoints = 42;
constexpr double keyGapPoints = 6;
// The bottom row: the "123" key, the space bar and the return key, as fractions of the width.
constexpr double spaceLeft = 0.245;
constexpr double returnLeft = 0.745;
}  // namespace

// Sides are raised to at least 1 because toTouch() divides by them. The scale uses the clamped
// member, which is declared and so initialised before it; a 780-pixel width gives 2.
PhoneGeometry::PhoneGeometry(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)), scale_(width_ / 390.0) {}

// Dividing by 65536 rather than 65535 keeps the largest touch value inside the frame: at width 390
// it gives about 389.99.
QPointF PhoneGeometry::toPixels(std::uint16_t x, std::uint16_t y) const {
  return {x * static_cast<double>(width_) / 65536.0, y * static_cast<double>(height_) / 65536.0};
}

TouchPoint PhoneGeometry::toTouch(QPointF pixel) const {
  const auto axis = [](double value, int size) {
    const double touch = std::round(value * 65536.0 / size);
    // The clamp comes before the cast: a pixel on the far edge gives 65536, which does not fit in
    // 16 bits and would wrap to 0.
    return static_cast<std::uint16_t>(std::clamp(touch, 0.0, 65535.0));
  };
  return {axis(pixel.x(), width_), axis(pixel.y(), height_)};
}

QRectF PhoneGeometry::statusBar() const { return {0, 0, double(width_), statusBarPoints * scale_}; }

QRectF PhoneGeometry::homeIndicator() const {
  const double w = 134 * scale_;
  // At least 2 pixels high, so the bar doesn't vanish in small frames.
  const double h = std::max(2.0, 5 * scale_);
  return {(width_ - w) / 2, height_ - 8 * scale_ - h, w, h};
}

// Icons fill rows from the left, each centred in a quarter of the width. At scale 1, index 5 is
// column 1, row 1: x is 97.5 + 18.75 = 116.25 and y is 47 + 20 + 96 = 163.
QRectF PhoneGeometry::iconRect(int index) const {
  const double column = double(width_) / homeColumns;
  const double size = iconPoints * scale_;
  const int col = index % homeColumns;
  const int row = index / homeColumns;
  return {column * col + (column - size) / 2,
          (statusBarPoints + 20 + row * iconRowPoints) * scale_, size, size};
}

QRectF PhoneGeometry::iconLabelRect(int index) const {
  const QRectF icon = iconRect(index);
  const double column = double(width_) / homeColumns;
  return {column * (index % homeColumns), icon.bottom() + 4 * scale_, column, 18 * scale_};
}

// The strip between an icon and its label belongs to neither, so a touch there finds nothing.
int PhoneGeometry::iconAt(QPointF pixel, int iconCount) const {
  for (int i = 0; i < iconCount; ++i) {
    if (iconRect(i).contains(pixel) || iconLabelRect(i).contains(pixel)) return i;
  }
  return -1;
}

QRectF PhoneGeometry::titleRect() const {
  return {16 * scale_, titleTopPoints * scale_, width_ - 32 * scale_, titleHeightPoints * scale_};
}

QRectF PhoneGeometry::bodyRect() const {
  return {16 * scale_, contentTopPoints * scale_, width_ - 32 * scale_,
          std::max(0.0, height_ - contentTopPoints * scale_ - 40 * scale_)};
}

QRectF PhoneGeometry::textField() const {
  const QRectF body = bodyRect();
  return {body.left(), body.top(), body.width(), std::min(body.height(), 300 * scale_)};
}

QRectF PhoneGeometry::listArea() const {
  return {0, contentTopPoints * scale_, double(width_),
          std::max(0.0, height_ - contentTopPoints * scale_ - 34 * scale_)};
}

double PhoneGeometry::listRowHeight() const { return listRowPoints * scale_; }

// Rounded up so the last row can be brought fully into view. At 390 by 844 the list area is 700
// high, so 20 rows (880) scroll by 180 and 15 rows (660) not at all.
int PhoneGeometry::maxListScroll(int rowCount) const {
  const double content = rowCount * listRowHeight();
  return static_cast<int>(std::max(0.0, std::ceil(content - listArea().height())));
}

// Not clipped: a row scrolled out of view gets a rectangle outside listArea(), so callers must
// check visibility themselves.
QRectF PhoneGeometry::listRowRect(int row, int scrollPx) const {
  const QRectF area = listArea();
  return {area.left(), area.top() + row * listRowHeight() - scrollPx, area.width(), listRowHeight()};
}

int PhoneGeometry::listRowAt(QPointF pixel, int scrollPx, int rowCount) const {
  const QRectF area = listArea();
  // Checked first, so that a touch on the title or the bottom strip can't find a row scrolled
  // beneath it.
  if (!area.contains(pixel)) return -1;
  // At scale 1, y 200 with a scroll of 30 gives (200 - 110 + 30) / 44 = 2.7, so row 2.
  const int row = static_cast<int>(std::floor((pixel.y() - area.top() + scrollPx) / listRowHeight()));
  return row >= 0 && row < rowCount ? row : -1;
}

// Slots 0 and 1 are the top pair, 2 and 3 the bottom pair. Larger slots would land on the bottom
// pair again, which is why switcherCardAt() stops at switcherSlots.
QRectF PhoneGeometry::switcherCard(int slot) const {
  const double w = width_ * 0.42;
  const double h = height_ * 0.36;
  const double x = slot % 2 == 0 ? width_ * 0.05 : width_ * 0.53;
  const double y = slot / 2 == 0 ? height_ * 0.10 : height_ * 0.50;
  return {x, y, w, h};
}

int PhoneGeometry::switcherCardAt(QPointF pixel, int cardCount) const {
  for (int i = 0; i < std::min(cardCount, switcherSlots); ++i) {
    if (switcherCard(i).contains(pixel)) return i;
  }
  return -1;
}

QRectF PhoneGeometry::searchPill() const {
  const double w = 92 * scale_;
  const double h = 30 * scale_;
  return {(width_ - w) / 2, height_ * 0.82 - h / 2, w, h};
}

QRectF PhoneGeometry::searchField() const {
  const double h = 36 * scale_;
  return {16 * scale_, (statusBarPoints + 5) * scale_, width_ * 0.78 - 16 * scale_, h};
}

// Larger than the field's height by 8 points above and below, and reaching the screen's right
// edge, to be easy to hit.
QRectF PhoneGeometry::searchCancel() const {
  const QRectF field = searchField();
  return {field.right(), field.top() - 8 * scale_, width_ - field.right(), field.height() + 16 * scale_};
}

// Centred where a finger finds the top hit, 18% across and 18% down the screen.
QRectF PhoneGeometry::topHitIcon() const {
  const double size = iconPoints * scale_;
  return {width_ * 0.18 - size / 2, height_ * 0.18 - size / 2, size, size};
}

QRectF PhoneGeometry::topHitLabel() const {
  const QRectF icon = topHitIcon();
  const double w = double(width_) / homeColumns;
  return {icon.center().x() - w / 2, icon.bottom() + 4 * scale_, w, 18 * scale_};
}

// Index 0 has no row of its own, hence index - 1: row 1 starts 24 points under the top hit's
// label.
QRectF PhoneGeometry::searchHitRow(int index) const {
  const double top = topHitLabel().bottom() + 24 * scale_;
  return {0, top + (index - 1) * listRowPoints * scale_, double(width_), listRowPoints * scale_};
}

int PhoneGeometry::searchHitAt(QPointF pixel, int hitCount) const {
  if (hitCount <= 0) return -1;
  if (topHitIcon().contains(pixel) || topHitLabel().contains(pixel)) return 0;
  for (int i = 1; i < hitCount; ++i) {
    const QRectF row = searchHitRow(i);
    // A row that would overhang the bottom edge can't be hit, and those after it lie lower still.
    if (row.bottom() > height_) break;
    if (row.contains(pixel)) return i;
  }
  return -1;
}

QRectF PhoneGeometry::searchKeyboard() const {
  // The cap matters on short frames: 390 by 600 gives 270 instead of 291.
  const double h = std::min(keyboardPoints * scale_, height_ * 0.45);
  return {0, height_ - h, double(width_), h};
}

std::vector<QRectF> PhoneGeometry::searchKeyRow(int row) const {
  const QRectF panel = searchKeyboard();
  // A short screen squeezes the rows, never the keys' widths.
  const double v = panel.height() / keyboardPoints;
  const double top = panel.top() + (keyRowTopPoints + row * keyRowPitchPoints) * v;
  const double h = keyHeightPoints * v;
  const double inset = keyGapPoints * scale_ / 2;
  const double pitch = width_ / 10.0;
  // Takes a cell and returns the cap inside it, trimmed by half a gap on both sides, so caps in
  // touching cells end up a full gap apart.
  const auto key = [&](double left, double width) { return QRectF(left + inset, top, width - 2 * inset, h); };
  std::vector<QRectF> keys;
  switch (row) {
    case 0:
      for (int i = 0; i < 10; ++i) keys.push_back(key(i * pitch, pitch));
      break;
    case 1:
      // Nine keys in a ten-key width, shifted by half a key to centre them.
      for (int i = 0; i < 9; ++i) keys.push_back(key(pitch / 2 + i * pitch, pitch));
      break;
    case 2:
      keys.push_back(key(0, 1.4 * pitch));
      for (int i = 0; i < 7; ++i) keys.push_back(key(1.5 * pitch + i * pitch, pitch));
      keys.push_back(key(8.6 * pitch, 1.4 * pitch));
      break;
    case 3:
      keys.push_back(key(0, spaceLeft * width_));
      keys.push_back(key(spaceLeft * width_, (returnLeft - spaceLeft) * width_));
      keys.push_back(key(returnLeft * width_, (1 - returnLeft) * width_));
      break;
    default:
      break;
  }
  return keys;
}

// Relies on the return key being pushed last in row 3.
QRectF PhoneGeometry::searchOpenKey() const { return searchKeyRow(3).back(); }

QRectF PhoneGeometry::searchOpenKeyArea() const {
  const QRectF key = searchOpenKey();
  // Half the space between two rows, 6 points before squeezing. Sideways the area is the key's
  // whole cell, out to the screen's edge.
  const double gap = (keyRowPitchPoints - keyHeightPoints) * (searchKeyboard().height() / keyboardPoints) / 2;
  return {returnLeft * width_, key.top() - gap, (1 - returnLeft) * width_, key.height() + 2 * gap};
}

QRectF PhoneGeometry::controlCenterPanel() const {
  return {width_ * 0.04, height_ * 0.06, width_ * 0.92, height_ * 0.44};
}

QRectF PhoneGeometry::volumeIndicator() const {
  return {8 * scale_, height_ * 0.22, std::max(4.0, 14 * scale_), height_ * 0.2};
}

}  // namespace phonesim
