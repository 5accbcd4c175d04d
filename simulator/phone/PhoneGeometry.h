#pragma once

#include <cstdint>
#include <vector>

#include <QPointF>
#include <QRectF>

#include "TouchPoint.h"

namespace phonesim {

// Where everything is on the screen, in frame pixels, for one frame size. Shared by drawing and
// hit testing so that what is drawn is what a touch finds. Sizes follow a 390-point-wide phone,
// scaled to the frame width.
class PhoneGeometry {
 public:
  static constexpr int homeColumns = 4;
  static constexpr int switcherSlots = 4;

  PhoneGeometry(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  double scale() const { return scale_; }

  QPointF toPixels(std::uint16_t x, std::uint16_t y) const;
  TouchPoint toTouch(QPointF pixel) const;

  QRectF statusBar() const;
  QRectF homeIndicator() const;

  QRectF iconRect(int index) const;       // the icon's square
  QRectF iconLabelRect(int index) const;  // its name under it
  int iconAt(QPointF pixel, int iconCount) const;  // -1 when none

  QRectF titleRect() const;  // an app screen's large title
  QRectF bodyRect() const;   // the lines under it
  QRectF textField() const;

  QRectF listArea() const;
  double listRowHeight() const;
  int maxListScroll(int rowCount) const;
  QRectF listRowRect(int row, int scrollPx) const;
  int listRowAt(QPointF pixel, int scrollPx, int rowCount) const;  // -1 when none

  QRectF switcherCard(int slot) const;
  int switcherCardAt(QPointF pixel, int cardCount) const;  // -1 when none

  // The home screen's search: the pill above the dock that opens it, then on its screen the
  // field with its Cancel button, the top hit's icon and name, and one row for each other hit.
  QRectF searchPill() const;
  QRectF searchField() const;
  QRectF searchCancel() const;
  QRectF topHitIcon() const;
  QRectF topHitLabel() const;
  QRectF searchHitRow(int index) const;  // index 1 is the first hit after the top hit
  int searchHitAt(QPointF pixel, int hitCount) const;  // 0 for the top hit; -1 when none
  // The on-screen keyboard under the search while its field is typed in: the panel, the key
  // caps of one of its rows (0 to 3, top to bottom; for drawing), and the return key, which
  // reads "open", with the area a touch finds it in (the key and half the gaps around it).
  QRectF searchKeyboard() const;
  std::vector<QRectF> searchKeyRow(int row) const;
  QRectF searchOpenKey() const;
  QRectF searchOpenKeyArea() const;

  QRectF controlCenterPanel() const;
  QRectF volumeIndicator() const;

 private:
  int width_;
  int height_;
  double scale_;
};

}  // namespace phonesim
