#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tessaray {

// The desktop's handlers for addresses and files. Main thread only.
class Workspace {
public:
    virtual ~Workspace() = default;
    // What runs when nothing on the desktop opened the address, reported once on the main thread.
    using OpenFailure = std::function<void()>;
    // Hands `url` to the desktop's default handler (a web address opens in the default browser).
    // False when `url` is not a valid address or no handler took it. `failed` runs when no handler
    // could open it, whether that is known at once or only once the handler has given up.
    virtual bool openURL(const std::string& url, OpenFailure failed = nullptr) = 0;
    // Shows `file` selected in the file manager; where that cannot be done, opens its folder.
    virtual void revealFile(const std::filesystem::path& file) = 0;
};

}  // namespace tessaray
