/*
 * Keeps one optional string under a mutex; string() returns a copy, or none once cleared, while
 * empty text remains a value.
 */
#include "Platform/Desktop/InMemoryPasteboard.h"

namespace tessaray {

void InMemoryPasteboard::clearContents() {
    std::lock_guard lock(lock_);
    text_.reset();
}

void InMemoryPasteboard::setString(const std::string& text) {
    std::lock_guard lock(lock_);
    text_ = text;
}

std::optional<std::string> InMemoryPasteboard::string() const {
    std::lock_guard lock(lock_);
    return text_;
}

}  // namespace tessaray
