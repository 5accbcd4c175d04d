#pragma once

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ScaledImage.h"

namespace tessaray {

// A small grey picture of a BGRA/BGRX plane by exact area averaging: each output sample is the
// mean colour of the source area it covers, partly covered pixels weighted by the part they
// give, turned into full-range BT.601 luma (black 0, white 255). One pass over the source and no
// intermediate images, so a 9 × 8 thumbnail of a phone frame costs about one read of its pixels;
// a source of the output's own size comes out sample for sample. Alpha is ignored. Throws
// `ImagingError` for an invalid plane or size.
ScaledImage grayThumbnail(const ImagePlane& source, int width, int height);

}  // namespace tessaray
