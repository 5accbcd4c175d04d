/*
 * Both entry points run one routine that gets the layout from KeyboardTranslator, replaces the
 * file and then remembers what it wrote, so that the conditional one can skip a repeat.
 */
#include "ControlKit/PhoneLayoutFile.h"

#include "ControlKit/KeyboardTranslator.h"
#include "Support/AtomicFile.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tessaray::PhoneLayoutFile {

namespace {

struct Written {
    std::mutex lock;
    // Guarded by `lock`; empty until a write succeeds, and empty equals no layout, so the first
    // conditional call writes.
    std::optional<KeyboardTranslator::PhoneLayout> layout;
};

Written& written() {
    static Written state;
    return state;
}

bool write(bool onlyWhenChanged) {
    const auto path = Environment::get(variable);
    // An empty path counts as unset.
    if (!path || path->empty()) return true;
    const KeyboardTranslator::PhoneLayout layout = KeyboardTranslator::phoneKeyboardLayout();
    Written& last = written();
    {
        std::lock_guard lock(last.lock);
        if (onlyWhenChanged && last.layout == layout) return true;
    }
    std::string line(KeyboardTranslator::rawValue(layout));
    line.push_back('\n');
    try {
        writeFileAtomically(*path, line);
    } catch (const std::filesystem::filesystem_error& error) {
        writeStderrLine(std::string("Tessaray: cannot write the phone layout file: ") + error.what());
        return false;
    }
    // Reached only after a successful write: a failure keeps the old value, so the next
    // conditional call tries again if the layout still differs.
    std::lock_guard lock(last.lock);
    last.layout = layout;
    return true;
}

}  // namespace

bool publish() { return write(false); }

bool publishIfChanged() { return write(true); }

}  // namespace tessaray::PhoneLayoutFile
