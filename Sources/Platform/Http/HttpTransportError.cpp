/*
 * Moves the description in, so what() can return its buffer.
 */
#include "HttpTransportError.h"

namespace tessaray {

HttpTransportError::HttpTransportError(Kind kind, std::string description)
    : kind_(kind), description_(std::move(description)) {}

}  // namespace tessaray
