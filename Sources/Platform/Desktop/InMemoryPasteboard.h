#pragma once

#include "Platform/Desktop/Pasteboard.h"

#include <mutex>

namespace tessaray {

// A pasteboard that keeps its text in the process.
class InMemoryPasteboard final : public Pasteboard {
public:
    void clearContents() override;
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;

private:
    mutable std::mutex lock_;
    std::optional<std::string> text_;
};

}  // namespace tessaray
