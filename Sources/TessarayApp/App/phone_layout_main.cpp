// TessarayPhoneLayout: prints the phone keyboard layout the application types for, read as the
// application reads it (TESSARAY_KB_PHONE, the saved setting, else the guess from the preferred
// languages and the desktop's input source): "physical", "us", "fr" or "de". `make run` starts
// the simulated phone with it, so that both ends agree on what each key types.
#include "ControlKit/KeyboardTranslator.h"

#include <unistd.h>

#include <string>

int main() {
    using tessaray::KeyboardTranslator;
    // The layout line belongs to the application's log, not to this question.
    KeyboardTranslator::setLogSink([](const std::string&) {});
    std::string line(KeyboardTranslator::rawValue(KeyboardTranslator::phoneLayout()));
    line.push_back('\n');
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
