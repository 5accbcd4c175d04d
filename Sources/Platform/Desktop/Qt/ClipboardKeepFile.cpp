/*
 * Serialises clipboard formats to bytes and back, and passes those bytes through a file that is
 * used up by reading it. When storing fails or the data is too large, the file at the path is
 * removed, so that an older copy is not taken for the current one. Reading checks the opened file,
 * then removes it and only then decodes. With an empty path the file operations do nothing.
 */
#include "Platform/Desktop/Qt/ClipboardKeepFile.h"

#include "Support/AtomicFile.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {
namespace {

constexpr std::string_view magic = "TSCLIP1\n";

// Lowest byte first: 300 (0x12C) is written as 2C 01 00 00.
void appendLength(std::string& out, std::size_t length) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

// The next length-prefixed piece of `rest`, or none when the bytes end first.
std::optional<std::string_view> takePiece(std::string_view& rest) {
    if (rest.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int index = 0; index < 4; ++index)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest[index])) << (8 * index);
    rest.remove_prefix(4);
    // Measured against what is left after the prefix, so a file cut short gives none; a length of
    // 0 gives an empty piece, not none.
    if (length > rest.size()) return std::nullopt;
    const std::string_view piece = rest.substr(0, length);
    rest.remove_prefix(length);
    return piece;
}

}  // namespace

std::string ClipboardKeepFile::encode(const QMimeData& data) {
    std::string out(magic);
    for (const QString& format : data.formats()) {
        const QByteArray name = format.toUtf8();
        const QByteArray bytes = data.data(format);
        appendLength(out, static_cast<std::size_t>(name.size()));
        out.append(name.constData(), static_cast<std::size_t>(name.size()));
        appendLength(out, static_cast<std::size_t>(bytes.size()));
        out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return out;
}

std::unique_ptr<QMimeData> ClipboardKeepFile::decode(std::string_view bytes) {
    if (!bytes.starts_with(magic)) return nullptr;
    bytes.remove_prefix(magic.size());
    auto data = std::make_unique<QMimeData>();
    while (!bytes.empty()) {
        const auto name = takePiece(bytes);
        // A format needs a name, while its contents may be empty.
        if (!name || name->empty()) return nullptr;
        const auto contents = takePiece(bytes);
        if (!contents) return nullptr;
        data->setData(QString::fromUtf8(name->data(), static_cast<qsizetype>(name->size())),
                      QByteArray(contents->data(), static_cast<qsizetype>(contents->size())));
    }
    // The magic alone gets past the loop but holds nothing to give back.
    if (data->formats().isEmpty()) return nullptr;
    return data;
}

void ClipboardKeepFile::keep(const QMimeData& data) const {
    if (path_.empty()) return;
    const std::string bytes = encode(data);
    if (bytes.size() > maxBytes) {
        forget();
        return;
    }
    try {
        writeFileAtomically(path_, bytes);
    } catch (const std::filesystem::filesystem_error&) {
        forget();
    }
}

void ClipboardKeepFile::forget() const {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::unique_ptr<QMimeData> ClipboardKeepFile::takeLeftOver() const {
    if (path_.empty()) return nullptr;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_NONBLOCK keeps it from waiting for a writer when the path is a FIFO.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A link, or anything else that cannot be opened, is not ours to read: it goes.
        if (errno != ENOENT) forget();
        return nullptr;
    }
    std::string bytes;
    struct stat facts {};
    // fstat asks about the open descriptor, so the answers hold for the very file read below even
    // if the path is replaced meanwhile. Mode 0600 passes the mask; 0640 leaves 040 and is
    // refused.
    bool trusted = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_uid == ::geteuid() &&
                         (facts.st_mode & 077) == 0 && static_cast<std::size_t>(facts.st_size) <= maxBytes;
    if (trusted) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // Counted again while reading, since the file can grow after fstat.
            if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
                trusted = false;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    forget();
    return trusted ? decode(bytes) : nullptr;
}

}  // namespace tessaray
