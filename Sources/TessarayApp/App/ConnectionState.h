#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessaray {

// Where the session stands, from waiting for a device to connected, recovering or failed, with
// the texts the chrome shows for it. A value: two states are equal when they are the same case
// with equal payloads.
class ConnectionState {
public:
    // The engine is being started and the tunnel opened over the named link.
    struct OpeningTunnel {
        std::string link;
        bool operator==(const OpeningTunnel&) const = default;
    };
    // The engine answered; input and video are being attached.
    struct AttachingHID {
        std::string link;
        bool operator==(const AttachingHID&) const = default;
    };
    // Frames are shown; the text names the video path.
    struct Connected {
        std::string codec;
        bool operator==(const Connected&) const = default;
    };
    // An automatic recovery is under way.
    struct Recovering {
        std::string message;
        std::int64_t attempt = 0;
        bool operator==(const Recovering&) const = default;
    };
    // The session gave up and waits for the user.
    struct Failed {
        std::string message;
        std::string detail;
        bool operator==(const Failed&) const = default;
    };
    // No device yet.
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // The onboarding views or the device picker are showing.
    struct PickingDevice {
        bool operator==(const PickingDevice&) const = default;
    };
    // Video sources started, no frame shown yet.
    struct StartingCapture {
        bool operator==(const StartingCapture&) const = default;
    };

    using Case = std::variant<OpeningTunnel, AttachingHID, Connected, Recovering, Failed, Idle, PickingDevice,
                              StartingCapture>;

    // The three lines of the connecting overlay: a mark, two spaces and the step.
    enum class StepList { waiting, opening, attaching, capturing, connected, recovering, failed };
    using StepLines = std::array<std::string_view, 3>;
    static const StepLines& lines(StepList list);

    struct LinkBadge {
        std::string symbol;
        std::string text;
        bool operator==(const LinkBadge&) const = default;
    };

    // `idle`, the state before anything happened.
    ConnectionState() = default;
    explicit ConnectionState(Case value) : value_(std::move(value)) {}

    static ConnectionState openingTunnel(std::string link) { return ConnectionState(OpeningTunnel{std::move(link)}); }
    static ConnectionState attachingHID(std::string link) { return ConnectionState(AttachingHID{std::move(link)}); }
    static ConnectionState connected(std::string codec) { return ConnectionState(Connected{std::move(codec)}); }
    static ConnectionState recovering(std::string message, std::int64_t attempt) {
        return ConnectionState(Recovering{std::move(message), attempt});
    }
    static ConnectionState failed(std::string message, std::string detail) {
        return ConnectionState(Failed{std::move(message), std::move(detail)});
    }
    static ConnectionState idle() { return ConnectionState(Idle{}); }
    static ConnectionState pickingDevice() { return ConnectionState(PickingDevice{}); }
    static ConnectionState startingCapture() { return ConnectionState(StartingCapture{}); }

    const Case& value() const { return value_; }

    // The status chip's and the overlay's title.
    std::string title() const;
    // The link badge's symbol name and text.
    LinkBadge linkBadge() const;
    // The overlay's step list for this state.
    StepList stepList() const;
    const StepLines& stepLines() const { return lines(stepList()); }

    bool operator==(const ConnectionState&) const = default;

private:
    Case value_ = Idle{};
};

}  // namespace tessaray
