#pragma once

#include "Platform/Imaging/ScaledImage.h"

namespace tessaray {

// Turns light strokes on darker fills into dark strokes on white, in place, on a one-byte grey
// image: each sample becomes 255 minus twice its height above the opening of the image (a
// square of side 2 × `strokeRadius` + 1: the minimum, then the maximum, over the square). The
// opening keeps every shape wider than the square, edges included, and removes thinner bright
// strokes, so a white label on a blue button comes out as ink on paper while the button, the
// page and every larger shape become white. Tesseract binarises a picture as a whole and loses
// such labels otherwise.
void liftLightText(ScaledImage& gray, int strokeRadius);

}  // namespace tessaray
