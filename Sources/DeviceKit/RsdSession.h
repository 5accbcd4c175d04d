#pragma once

#include <string>
#include <string_view>

namespace tessaray {

// What the engine's session file tells the application: the phone's tunnel address and the paths
// of the engine's input and video sockets.
struct RsdSession {
    std::string host;
    std::string hidSocketPath;
    std::string videoSocketPath;

    // The engine's defaults, in the user's private folder (EngineRuntimeFolder).
    static std::string defaultMetaPath();
    static std::string defaultHidSocketPath();
    static std::string defaultVideoSocketPath();
    // The variable that points this process and the engines it starts at another session file,
    // so that tests can run engines side by side.
    static constexpr std::string_view metaPathVariable = "TESSARAY_RSD_PATH";

    // The session file in use: TESSARAY_RSD_PATH when it is set and not empty, else the default.
    static std::string metaPath();

    friend bool operator==(const RsdSession&, const RsdSession&) = default;
};

}  // namespace tessaray
