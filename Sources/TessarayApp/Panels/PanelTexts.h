#pragma once

#include "Platform/Desktop/Alerts.h"

#include <cstdint>
#include <string>

namespace tessaray {

// The fixed texts of the panels and the About alert.
namespace PanelTexts {

// The privacy statement, lines joined by line feeds, without a final one.
const std::string& privacyStatement();

// The settings panel's note under the phone keyboard choice.
const std::string& keyboardLayoutNote();

// The About alert naming the local API's status route on `apiPort`; "OK" (the default) and
// "Privacy…".
Alert aboutAlert(std::uint16_t apiPort);
inline constexpr std::size_t aboutPrivacyButton = 1;

}  // namespace PanelTexts
}  // namespace tessaray
