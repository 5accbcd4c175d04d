#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tessaray {

// One validated unit of phone work, as the phone tool's decoder hands it on. Coordinates are
// normalised picture coordinates (0 to 1, origin at the top left of the picture as displayed);
// durations are whole milliseconds already bounded by the run limits; a button name is trimmed,
// lower-cased and one of the allowed buttons.
struct AgentPhoneAction {
    struct Tap {
        double x = 0;
        double y = 0;
        friend bool operator==(const Tap&, const Tap&) = default;
    };
    struct Swipe {
        double x = 0;
        double y = 0;
        double x1 = 0;
        double y1 = 0;
        std::int64_t durationMilliseconds = 0;
        friend bool operator==(const Swipe&, const Swipe&) = default;
    };
    struct Type {
        std::string text;
        friend bool operator==(const Type&, const Type&) = default;
    };
    struct OpenApp {
        std::string name;
        friend bool operator==(const OpenApp&, const OpenApp&) = default;
    };
    struct Button {
        std::string name;
        friend bool operator==(const Button&, const Button&) = default;
    };
    struct Wait {
        std::int64_t milliseconds = 0;
        friend bool operator==(const Wait&, const Wait&) = default;
    };

    std::variant<Tap, Swipe, Type, OpenApp, Button, Wait> value;

    static AgentPhoneAction tap(double x, double y) { return {Tap{x, y}}; }
    static AgentPhoneAction swipe(double x, double y, double x1, double y1, std::int64_t durationMilliseconds) {
        return {Swipe{x, y, x1, y1, durationMilliseconds}};
    }
    static AgentPhoneAction type(std::string text) { return {Type{std::move(text)}}; }
    static AgentPhoneAction openApp(std::string name) { return {OpenApp{std::move(name)}}; }
    static AgentPhoneAction button(std::string name) { return {Button{std::move(name)}}; }
    static AgentPhoneAction wait(std::int64_t milliseconds) { return {Wait{milliseconds}}; }

    // The case's payload, or none for another case.
    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }

    // The one-line text of logs and history: "tap x=0.500 y=0.250", "type(5 characters)", ...
    // Numbers are written the same way in every locale; typed text is never shown.
    std::string logDescription() const;

    friend bool operator==(const AgentPhoneAction&, const AgentPhoneAction&) = default;
};

}  // namespace tessaray
