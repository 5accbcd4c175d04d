#pragma once

#include "Platform/Media/PixelBuffer.h"

namespace tessaray {

// Whether two capture frames show the same picture. A still phone repeats its frame at the
// capture's rate; such a repeat needs neither an upload nor a draw.
namespace PictureComparison {

// True for handles on the same pixels (a capture that knows its picture repeated hands out the
// same memory again), or for images of one geometry whose bytes are all equal. Cheap when
// they differ: a sample of rows spread over the picture, the bottom one first, is compared
// before the whole.
bool identical(const PixelBuffer& a, const PixelBuffer& b);

}  // namespace PictureComparison
}  // namespace tessaray
