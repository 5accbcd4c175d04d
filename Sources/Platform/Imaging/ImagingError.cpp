/*
 * Copies the text into what() first, then moves it into description().
 */
#include "Platform/Imaging/ImagingError.h"

#include <utility>

namespace tessaray {

ImagingError::ImagingError(Kind kind, std::string detail)
    : std::runtime_error(detail), kind_(kind), description_(std::move(detail)) {}

}  // namespace tessaray
