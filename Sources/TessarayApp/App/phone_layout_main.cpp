// TessarayPhoneLayout: prints the keyboard layout for the phone, read as the application reads it
// (TESSARAY_KB_PHONE, the saved setting, else the guess from the preferred languages and the
// desktop's input source): "us", "fr" or "de", the desktop's own layout when keys go by their
// position, and "physical" for a desktop layout the phone has none like. `make run` starts the
// simulated phone with it, so that both ends agree on what each key types.
#include "ControlKit/KeyboardTranslator.h"

#include <unistd.h>

#include <string>

int main() {
    using tessaray::KeyboardTranslator;
    // The layout line belongs to the application's log, not to this question.
    KeyboardTranslator::setLogSink([](const std::string&) {});
    std::string line(KeyboardTranslator::rawValue(KeyboardTranslator::phoneKeyboardLayout()));
    line.push_back('\n');
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
