#pragma once

#include "PhoneGeometry.h"
#include "PhoneState.h"

class QImage;

namespace phonesim {

// Draws one screen of the phone from a state snapshot.
class PhoneRenderer {
 public:
  static void draw(QImage& image, const PhoneState& state, const PhoneGeometry& geometry);
};

}  // namespace phonesim
