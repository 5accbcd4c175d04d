#include "TessarayApp/Panels/PanelTexts.h"

#include <charconv>

namespace tessaray::PanelTexts {

const std::string& keyboardLayoutNote() {
    // Keys travel as key positions; the phone's own layout turns them into characters.
    static const std::string text =
        "The iPhone’s own hardware keyboard must use the same layout (on the iPhone: Settings › General › "
        "Keyboard › Hardware Keyboard). The simulated phone of make run follows this choice; matching this computer’s keys, it takes "
        "their layout when it is US, French or German, and US for any other.";
    return text;
}

const std::string& privacyStatement() {
    // The phone agent's screenshots and remote access are the two ways data can leave the machine;
    // the lines that would deny them name them.
    static const std::string text =
        "Tessaray talks only to an iPhone that you have physically connected, unlocked, trusted, and authorized for "
        "development.\n"
        "\n"
        "• Screen frames and keystrokes stay on this computer (and the phone), except the screenshots that the phone agent "
        "sends to the AI provider you configure. Nothing is uploaded to Tessaray servers — there are none.\n"
        "• The local automation API binds to 127.0.0.1 only, unless you turn remote access on.\n"
        "• Developer Mode is required because touch/keyboard use Apple’s CoreDevice / UniversalHID developer "
        "services.\n"
        "• Pairing records and credentials must never be redistributed.\n"
        "• DRM apps may show a black screen while mirrored — that is enforced by the OS, not Tessaray.\n"
        "• Optional diagnostics you copy stay on your clipboard until you paste them elsewhere.\n"
        "\n"
        "Permissions: none on Linux; the phone’s screen capture and the engine’s tunnel need no grant.";
    return text;
}

Alert aboutAlert(std::uint16_t apiPort) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, apiPort).ptr;
    Alert alert;
    alert.title = "Tessaray";
    alert.text = "Control a development iPhone from this computer.\nLocal API: http://127.0.0.1:" + std::string(digits, end) +
                 "/v1/status";
    alert.buttons = {"OK", "Privacy…"};
    alert.defaultButton = 0;
    // Escape closes it as OK does.
    alert.cancelButton = 0;
    return alert;
}

}  // namespace tessaray::PanelTexts
