#pragma once

#include <cstddef>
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

// Shows alerts to the user. Main thread only.
class Alerts {
public:
    virtual ~Alerts() = default;
    // Shows `alert` and waits, handling events, until the user presses a button; returns that
    // button's index. `alert` has at least one button. Title and text are shown as plain text.
    virtual std::size_t run(const Alert& alert) = 0;
};

}  // namespace tessaray
