/*
 * Makes a uniquely named folder and deletes it with the object that owns it.
 */
#include "TestSupport/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tessaray::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/tsr-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy, from which path_
    // is then read.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

}  // namespace tessaray::testing
