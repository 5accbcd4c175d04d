/*
 * Holds the process-wide pasteboard behind a mutex, so that one thread may replace it while
 * another fetches it. Callers get a shared_ptr of their own, so a replaced pasteboard lives on
 * until its last holder lets go.
 */
#include "Platform/Desktop/Pasteboard.h"

#include "Platform/Desktop/InMemoryPasteboard.h"

#include <mutex>

namespace tessaray {

namespace {

struct GeneralPasteboard {
    std::mutex lock;
    std::shared_ptr<Pasteboard> pasteboard = std::make_shared<InMemoryPasteboard>();
};

GeneralPasteboard& generalPasteboard() {
    // Built on first use, so even a static initialiser elsewhere finds it ready.
    static GeneralPasteboard general;
    return general;
}

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
    auto& general = generalPasteboard();
    std::lock_guard lock(general.lock);
    return general.pasteboard;
}

void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) {
    if (!pasteboard) pasteboard = std::make_shared<InMemoryPasteboard>();
    auto& general = generalPasteboard();
    std::lock_guard lock(general.lock);
    general.pasteboard = std::move(pasteboard);
}

}  // namespace tessaray
