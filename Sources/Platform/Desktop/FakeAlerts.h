#pragma once

#include "Platform/Desktop/Alerts.h"

#include <functional>
#include <vector>

namespace tessaray {

// For tests: records each alert and answers with `answer` when set, else with the default button
// (else the first).
class FakeAlerts final : public Alerts {
public:
    std::size_t run(const Alert& alert) override {
        shown.push_back(alert);
        if (answer) return answer(alert);
        return alert.defaultButton.value_or(0);
    }

    std::function<std::size_t(const Alert&)> answer;
    std::vector<Alert> shown;
};

}  // namespace tessaray
