#pragma once

#include <chrono>
#include <functional>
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
    // Called once when a lend is over: true when another program read the lent text, false when
    // what the pasteboard held before came back (or stayed away) without that read.
    using LendEnded = std::function<void(bool read)>;
    // How long a lent text waits for its reader: then what the pasteboard held before comes back
    // unread, so that the user's copy is never away for longer.
    static constexpr std::chrono::milliseconds lendLimit{2000};
    // Puts `text` on the pasteboard for another program to paste: once one has read it, or
    // lendLimit has passed, what the pasteboard held before is put back, so that a paste made for
    // the user leaves the user's clipboard as it was. A change made meanwhile (by the user or by
    // setString) stays, and ends the lend unread. Lending again before the read ends the first
    // lend unread and keeps what was there before it. A pasteboard that no other program reads
    // simply holds the text, and ends the lend at once, as read. `ended` (may be empty) is called
    // on the GUI thread, or inside this call; not at all when the pasteboard ends first.
    virtual void lendString(const std::string& text, LendEnded ended = {}) {
        clearContents();
        setString(text);
        if (ended) ended(true);
    }

    // The process's general pasteboard: an in-memory one until the application installs the
    // desktop clipboard.
    static std::shared_ptr<Pasteboard> general();
    // Installs `pasteboard` as the general one; an empty pointer installs a new in-memory one.
    static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

}  // namespace tessaray
