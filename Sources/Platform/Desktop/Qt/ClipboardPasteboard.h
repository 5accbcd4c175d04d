#pragma once

#include "Platform/Desktop/Pasteboard.h"

#include <QObject>

#include <memory>

namespace tessaray {

// The desktop clipboard's plain text. QClipboard may only be used on the GUI thread, so calls
// from other threads never wait for it: a write is posted there, and a read answers the text as
// this process last saw it (its own last write, or the clipboard as it was when it last changed).
// Reads on the GUI thread see writes posted from other threads and not yet applied.
//
// A lent text is put on the clipboard as data that notices its first reading by another
// program (the X server asks the owner for it); what the clipboard held before, every format of
// it, is then put back, unless the clipboard changed meanwhile. Unread, it comes back after
// lendLimit, and when the pasteboard ends. While a lend is out, that copy is also kept in
// `keepFile` (ClipboardKeepFile), which the next pasteboard made with the same file gives back
// when the process died before it could.
class ClipboardPasteboard final : public Pasteboard {
public:
    // On the GUI thread, after the application object exists and for no longer than it does.
    // `keepFile` empty: nothing is kept on disk.
    explicit ClipboardPasteboard(std::string keepFile = {});
    ~ClipboardPasteboard() override;

    void clearContents() override;
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;
    void lendString(const std::string& text, LendEnded ended = {}) override;

    // Shared with the clipboard's callbacks, which may outlive the pasteboard.
    struct State;

private:
    void write(std::optional<std::string> text, bool lent, LendEnded ended = {});
    bool onGuiThread() const;

    std::shared_ptr<State> state_;
    // Owns the posted writes and the clipboard connection: both end with it.
    QObject context_;
};

}  // namespace tessaray
