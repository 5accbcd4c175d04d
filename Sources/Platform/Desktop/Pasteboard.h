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
    // Puts `text` on the pasteboard for another program to paste: once one has read it, what the
    // pasteboard held before is put back, so that a paste made for the user leaves the user's
    // clipboard as it was. A change made meanwhile (by the user or by setString) stays. Lending
    // again before the read keeps what was there before the first. A pasteboard that no other
    // program reads simply holds the text.
    virtual void lendString(const std::string& text) {
        clearContents();
        setString(text);
    }

    // The process's general pasteboard: an in-memory one until the application installs the
    // desktop clipboard.
    static std::shared_ptr<Pasteboard> general();
    // Installs `pasteboard` as the general one; an empty pointer installs a new in-memory one.
    static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

}  // namespace tessaray
