#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// A modal alert: a title (the message), a text below it and one or more buttons in order.
struct Alert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    // The button that Return presses, and the one that Escape presses; indices into `buttons`.
    std::optional<std::size_t> defaultButton;
    std::optional<std::size_t> cancelButton;
};

// An alert shown as a sheet on a window, waiting for its answer without blocking.
class AlertSheet {
public:
    virtual ~AlertSheet() = default;
    // Closes the sheet without a button; its answer is none. Nothing once it has answered.
    virtual void end() = 0;
};

// Shows alerts to the user. Main thread only.
class Alerts {
public:
    virtual ~Alerts() = default;
    // Shows `alert` and waits, handling events, until the user presses a button; returns that
    // button's index. `alert` has at least one button. Title and text are shown as plain text.
    virtual std::size_t run(const Alert& alert) = 0;
    // Shows `alert` modal to its window only and returns at once. `answered` is called once, on
    // the main thread, with the pressed button's index, or with none when end() closed the
    // sheet. None, and no call, when there is no window to carry the sheet.
    virtual std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                                   std::function<void(std::optional<std::size_t>)> answered) = 0;
};

}  // namespace tessaray
