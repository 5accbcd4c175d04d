#include "InputDeliveryError.h"

#include <utility>

namespace tessaray {

InputDeliveryError::InputDeliveryError(std::string reason)
    : reason_(std::move(reason)), description_("input did not reach the phone: " + reason_) {}

}  // namespace tessaray
