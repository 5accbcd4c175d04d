#pragma once

#include <filesystem>
#include <string>

namespace tessaray::testing {

// A fresh folder of its own for one test (mkdtemp under $TMPDIR or /tmp), removed with
// everything in it when the object goes away. Its path is short so that socket paths inside it
// stay well under the 103-byte limit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / name as a string.
    std::string file(const std::string& name) const;

private:
    std::filesystem::path path_;
};

}  // namespace tessaray::testing
