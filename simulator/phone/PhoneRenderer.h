#pragma once

#include "PhoneGeometry.h"
#include "PhoneState.h"

#include <QString>

class QImage;

namespace phonesim {

// Draws one screen of the phone from a state snapshot.
class PhoneRenderer {
 public:
  static void draw(QImage& image, const PhoneState& state, const PhoneGeometry& geometry);
  // The status bar's wall clock, the one thing drawn that is not in the state: "HH:MM".
  static QString clockText();
};

}  // namespace phonesim
