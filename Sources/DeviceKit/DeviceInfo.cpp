/*
 * Builds a device's display title, substituting fixed words for missing fields.
 */
#include "DeviceInfo.h"

namespace tessaray {

std::string DeviceInfo::displayTitle() const {
    return name.value_or("iPhone") + " (" + productType.value_or("unknown") + ")";
}

}  // namespace tessaray
