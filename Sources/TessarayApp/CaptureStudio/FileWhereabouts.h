#pragma once

#include <filesystem>
#include <optional>

namespace tessaray {

// Follows one file wherever it goes: a descriptor on the file itself (O_PATH), whose name the
// kernel keeps current when the file, or a folder above it, is renamed or moved within its file
// system. A recording whose folder the user moves goes on into the moved file; this says where
// that is.
class FileWhereabouts {
public:
    // Follows `file` from now on; a file that cannot be opened is never found.
    explicit FileWhereabouts(const std::filesystem::path& file);
    ~FileWhereabouts();
    FileWhereabouts(const FileWhereabouts&) = delete;
    FileWhereabouts& operator=(const FileWhereabouts&) = delete;

    // Where the file is now; none once no folder holds it any more (removed, alone or with its
    // folder, or moved to another file system, which copies and removes it).
    std::optional<std::filesystem::path> current() const;

private:
    int descriptor_ = -1;
};

}  // namespace tessaray
