#pragma once

#include <QMimeData>

#include <memory>
#include <string>

namespace tessaray {

// What the clipboard held before a lend, kept in a private file while the lent text is out: a
// process killed then (the X server drops the clipboard of a program that ends) gives it back at
// its next start. The file exists only while a lend is out; it is written atomically with mode
// 0600, read only when it is a regular file of this user that is closed to others and no larger
// than maxBytes, and removed once read.
//
// Its bytes: "TSCLIP1\n", then for each format its name's length and the name, its data's length
// and the data, each length 4 bytes little-endian.
class ClipboardKeepFile {
public:
    static constexpr std::size_t maxBytes = 16 * 1024 * 1024;

    // Empty: nothing is kept.
    explicit ClipboardKeepFile(std::string path) : path_(std::move(path)) {}

    // Keeps every format of `data`; a copy too large to keep, or one that cannot be written,
    // leaves no file (the lend then goes on without the keep).
    void keep(const QMimeData& data) const;
    void forget() const;
    // What an earlier process kept and never gave back, and the file gone; none when there is none
    // or it is not to be trusted.
    std::unique_ptr<QMimeData> takeLeftOver() const;

    // The bytes for `data`, and the data from bytes (none when they are not such a file).
    static std::string encode(const QMimeData& data);
    static std::unique_ptr<QMimeData> decode(std::string_view bytes);

private:
    std::string path_;
};

}  // namespace tessaray
