#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaray {

// A modal "save as" dialog: where the user wants a file written.
struct SaveRequest {
    std::string title;
    // The file name offered at first.
    std::string suggestedName;
    // The one kind of file allowed, as its extension without the dot ("json"); a name typed
    // without an extension gets it.
    std::string extension;
    bool canCreateFolders = true;
};

// Asks the user where to save. Main thread only.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    // Shows the dialog and waits, handling events, for the user's choice; none when cancelled.
    virtual std::optional<std::filesystem::path> run(const SaveRequest& request) = 0;
};

}  // namespace tessaray
