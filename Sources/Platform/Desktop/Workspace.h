#pragma once

#include <filesystem>
#include <string>

namespace tessaray {

// The desktop's handlers for addresses and files. Main thread only.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Hands `url` to the desktop's default handler (a web address opens in the default browser).
    // False when `url` is not a valid address or no handler took it.
    virtual bool openURL(const std::string& url) = 0;
    // Shows `file` selected in the file manager; where that cannot be done, opens its folder.
    virtual void revealFile(const std::filesystem::path& file) = 0;
};

}  // namespace tessaray
