#include "ControlKit/PhoneLayoutFile.h"

#include "ControlKit/KeyboardTranslator.h"
#include "Support/AtomicFile.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <filesystem>
#include <string>

namespace tessaray::PhoneLayoutFile {

bool publish() {
    const auto path = Environment::get(variable);
    if (!path || path->empty()) return true;
    std::string line(KeyboardTranslator::rawValue(KeyboardTranslator::phoneKeyboardLayout()));
    line.push_back('\n');
    try {
        writeFileAtomically(*path, line);
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        writeStderrLine(std::string("Tessaray: cannot write the phone layout file: ") + error.what());
        return false;
    }
}

}  // namespace tessaray::PhoneLayoutFile
