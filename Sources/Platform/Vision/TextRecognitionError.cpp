/*
 * Copies the detail for what() before moving the original into the description.
 */
#include "Platform/Vision/TextRecognitionError.h"

#include <utility>

namespace tessaray {

TextRecognitionError::TextRecognitionError(Kind kind, std::string detail)
    : std::runtime_error(detail), kind_(kind), description_(std::move(detail)) {}

}  // namespace tessaray
