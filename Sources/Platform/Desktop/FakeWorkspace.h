#pragma once

#include "Platform/Desktop/Workspace.h"

#include <vector>

namespace tessaray {

// For tests: records what the application asked to open and reveal.
class FakeWorkspace final : public Workspace {
public:
    bool openURL(const std::string& url, OpenFailure failed = nullptr) override {
        openedURLs.push_back(url);
        if (!opens && failed) failed();
        return opens;
    }
    void revealFile(const std::filesystem::path& file) override { revealedFiles.push_back(file); }

    // What openURL() answers; false also reports the failure.
    bool opens = true;
    std::vector<std::string> openedURLs;
    std::vector<std::filesystem::path> revealedFiles;
};

}  // namespace tessaray
