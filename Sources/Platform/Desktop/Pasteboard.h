#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// The desktop's clipboard as the application writes and reads it. Implementations are safe to
// call from any thread.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void clearContents() = 0;
    virtual void setString(const std::string& text) = 0;
    // The plain-text content, if there is one.
    virtual std::optional<std::string> string() const = 0;

    // The process's general pasteboard: an in-memory one until the application installs the
    // desktop clipboard.
    static std::shared_ptr<Pasteboard> general();
    // Installs `pasteboard` as the general one; an empty pointer installs a new in-memory one.
    static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

}  // namespace tessaray
