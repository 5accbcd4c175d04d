/*
 * Joins one of two prefixes to the reason once, at construction, so that what() can return a
 * pointer into the object.
 */
#include "InputDeliveryError.h"

#include <utility>

namespace tessaray {

namespace {
constexpr const char* notArrivedPrefix = "input did not reach the phone: ";
constexpr const char* cutShortPrefix = "input arrived cut short: ";
}  // namespace

InputDeliveryError::InputDeliveryError(std::string reason, std::optional<std::size_t> arrived)
    : InputDeliveryError(std::move(reason), arrived, notArrivedPrefix) {}

// The text is built from the member reason_, as the parameter has been moved from; this relies on
// reason_ being declared before description_.
InputDeliveryError::InputDeliveryError(std::string reason, std::optional<std::size_t> arrived, const char* prefix)
    : reason_(std::move(reason)), arrived_(arrived), description_(prefix + reason_) {}

InputDeliveryError InputDeliveryError::arrivedCutShort(std::string reason) {
    return InputDeliveryError(std::move(reason), std::nullopt, cutShortPrefix);
}

}  // namespace tessaray
