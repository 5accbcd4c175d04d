#pragma once

#include "PhoneGeometry.h"
#include "PhoneState.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>

class QImage;

namespace phonesim {

// Draws one screen of the phone from a state snapshot. Any thread may draw.
class PhoneRenderer {
 public:
  // The same screen drawn again into an image that still holds it costs only what was drawn over
  // it since (see drewOver), not a whole painting.
  static void draw(QImage& image, const PhoneState& state, const PhoneGeometry& geometry);
  // Code of the phone's that draws over `area` of an image the renderer drew tells it so, giving
  // the image's cacheKey() from before its drawing, so that the next drawing restores that area.
  static void drewOver(qint64 keyBefore, const QImage& image, const QRect& area);

  // What an image the renderer drew holds while nobody else wrote to it: the picture's number
  // (pictures of one number have the same pixels) and the area drawn over it since.
  struct Drawn {
    std::uint64_t picture = 0;
    QRect drawnOver;
  };
  static std::optional<Drawn> drawnIn(const QImage& image);
  // The status bar's clock, "HH:MM": the state's held time, or else the local time (then the one
  // thing drawn that is not in the state).
  static QString clockText(const PhoneState& state);
};

}  // namespace phonesim
