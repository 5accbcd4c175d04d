#pragma once

#include "Platform/Desktop/SaveDialog.h"

#include <vector>

namespace tessaray {

// For tests: records each request and answers with `answer` (none: the user cancels).
class FakeSaveDialog final : public SaveDialog {
public:
    std::optional<std::filesystem::path> run(const SaveRequest& request) override {
        shown.push_back(request);
        return answer;
    }

    std::optional<std::filesystem::path> answer;
    std::vector<SaveRequest> shown;
};

}  // namespace tessaray
