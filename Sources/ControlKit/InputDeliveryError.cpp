#include "InputDeliveryError.h"

#include <utility>

namespace tessaray {

InputDeliveryError::InputDeliveryError(std::string reason, std::optional<std::size_t> arrived)
    : reason_(std::move(reason)), arrived_(arrived), description_("input did not reach the phone: " + reason_) {}

}  // namespace tessaray
