#pragma once

#include <filesystem>
#include <string_view>

namespace tessaray {

// Replaces the file at `path` with `contents` so that a reader sees either the old file or the
// whole new one: the bytes go to a new temporary file in the same folder (a short hidden name,
// created exclusively, mode 0600), are flushed to disk, and the temporary is renamed over
// `path`; the folder is flushed too. A symbolic link at `path` is replaced, not followed. The
// result has mode 0600.
// Throws std::filesystem::filesystem_error; the temporary is removed on failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// Removes the temporaries that writes killed before their rename left in `folder`. Only for a
// folder whose every writer is excluded while this runs (a lock they all take): a temporary of a
// write in progress would be removed too. Failures are ignored; what stays is retried next time.
void removeAtomicTemporaries(const std::filesystem::path& folder);

}  // namespace tessaray
