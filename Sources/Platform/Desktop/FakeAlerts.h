#pragma once

#include "Platform/Desktop/Alerts.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tessaray {

// For tests: records each alert and answers with `answer` when set, else with the default button
// (else the first). Sheets stay open until the test answers them; without `hasWindow` none opens.
class FakeAlerts final : public Alerts {
public:
    class Sheet final : public AlertSheet {
    public:
        Sheet(Alert alert, std::function<void(std::optional<std::size_t>)> answered)
            : alert(std::move(alert)), answered_(std::move(answered)) {}
        void end() override { finish(std::nullopt); }
        // The user pressed button `index`.
        void press(std::size_t index) { finish(index); }
        bool isOpen() const { return static_cast<bool>(answered_); }
        const Alert alert;

    private:
        void finish(std::optional<std::size_t> answer) {
            if (const auto answered = std::exchange(answered_, nullptr)) answered(answer);
        }
        std::function<void(std::optional<std::size_t>)> answered_;
    };

    std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                           std::function<void(std::optional<std::size_t>)> answered) override {
        if (!hasWindow) return nullptr;
        auto sheet = std::make_shared<Sheet>(alert, std::move(answered));
        sheets.push_back(sheet);
        return sheet;
    }

    std::size_t run(const Alert& alert) override {
        shown.push_back(alert);
        if (answer) return answer(alert);
        return alert.defaultButton.value_or(0);
    }

    std::function<std::size_t(const Alert&)> answer;
    std::vector<Alert> shown;
    bool hasWindow = true;
    std::vector<std::shared_ptr<Sheet>> sheets;
};

}  // namespace tessaray
