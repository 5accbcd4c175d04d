/*
 * Turns the variant held by a connection state into what the chrome displays: a title, a link
 * badge and one of seven fixed step lists. Title, badge and list are each worked out by visiting
 * the current case, with nothing cached, so they agree as long as the value is the same. The step
 * texts live in constant tables, and the state picks a table through stepList() and lines().
 */
#include "TessarayApp/App/ConnectionState.h"

#include "Support/TextTrim.h"

#include <charconv>

namespace tessaray {

namespace {

// Every text of the connection state, in one place. The marks are U+25CB (to do), U+25CF (under
// way), U+2713 (done) and U+2717 (failed); "…" is U+2026 and "·" U+00B7.
constexpr ConnectionState::StepLines waitingLines{"○  Connect iPhone by USB", "○  Unlock & Trust this computer",
                                                  "○  Enable Developer Mode"};
// From opening to connected the three steps keep their wording and only the marks advance: what is
// under way in one table is done in the next. Change a step's text in all four together.
constexpr ConnectionState::StepLines openingLines{"●  Open TessarayEngine tunnel", "○  Attach HID control",
                                                  "○  Start screen capture"};
constexpr ConnectionState::StepLines attachingLines{"✓  Open TessarayEngine tunnel", "●  Attach HID control",
                                                    "○  Start screen capture"};
constexpr ConnectionState::StepLines capturingLines{"✓  Open TessarayEngine tunnel", "✓  Attach HID control",
                                                    "●  Start screen capture"};
constexpr ConnectionState::StepLines connectedLines{"✓  Open TessarayEngine tunnel", "✓  Attach HID control",
                                                    "✓  Start screen capture"};
// Recovering and failed leave that progression for lists of their own, so no earlier step is still
// shown as done.
constexpr ConnectionState::StepLines recoveringLines{"●  Recovering connection", "○  Reopen tunnel if needed",
                                                     "○  Resume screen capture"};
constexpr ConnectionState::StepLines failedLines{"✗  Connection failed", "○  Check cable / unlock / Trust",
                                                 "○  Enable Developer Mode"};

constexpr std::string_view wifiSymbol = "wifi";
constexpr std::string_view cableSymbol = "cable.connector";
constexpr std::string_view videoSymbol = "sparkles.tv";

// A link whose name mentions Wi-Fi ("Wi‑Fi tunnel", "Wi‑Fi · HID") shows the wireless symbol.
std::string linkSymbol(std::string_view link) {
    // Looks for the two letters alone because the hyphen in these names is not the ASCII one, so a
    // search for a typed "wi-fi" would miss them.
    return std::string(asciiLowercased(link).find("wi") != std::string::npos ? wifiSymbol : cableSymbol);
}

std::string decimal(std::int64_t value) {
    char digits[24];
    // The longest value, the lowest 64-bit number, takes 20 characters with its sign, so 24
    // suffice. to_chars writes no terminating zero, hence the string is built from the two
    // pointers.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

// Merges several lambdas into one visitor. std::visit needs a handler for each case, so a new case
// in the variant does not compile until title(), linkBadge() and stepList() all handle it.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

// The tables have static storage, so the returned reference stays valid for good.
const ConnectionState::StepLines& ConnectionState::lines(StepList list) {
    switch (list) {
    case StepList::waiting: return waitingLines;
    case StepList::opening: return openingLines;
    case StepList::attaching: return attachingLines;
    case StepList::capturing: return capturingLines;
    case StepList::connected: return connectedLines;
    case StepList::recovering: return recoveringLines;
    case StepList::failed: return failedLines;
    }
    // Reached only by a value outside the enum; the switch has no default, which lets compilers
    // warn about an unhandled list.
    return waitingLines;
}

// The handlers with literals spell out std::string because std::visit wants one return type from
// all of them. Recovering with the message "Reopening" and attempt 1 gives "Reopening (1/3)". A
// failure shows its message here, not its detail.
std::string ConnectionState::title() const {
    return std::visit(Overloaded{
                          [](const OpeningTunnel&) -> std::string { return "Opening tunnel…"; },
                          [](const AttachingHID&) -> std::string { return "Attaching controls…"; },
                          [](const Connected&) -> std::string { return "Connected"; },
                          // The "/3" is fixed text, whatever the retry limits are.
                          [](const Recovering& state) { return state.message + " (" + decimal(state.attempt) + "/3)"; },
                          [](const Failed& state) { return state.message; },
                          [](const Idle&) -> std::string { return "Waiting for device…"; },
                          [](const PickingDevice&) -> std::string { return "Select an iPhone"; },
                          [](const StartingCapture&) -> std::string { return "Waiting for screen…"; },
                      },
                      value_);
}

// While a link is being set up the badge names that link; once connected it names the codec text
// instead, so a changed video path shows only after a new connected state is applied.
ConnectionState::LinkBadge ConnectionState::linkBadge() const {
    return std::visit(Overloaded{
                          [](const OpeningTunnel& state) { return LinkBadge{linkSymbol(state.link), state.link}; },
                          [](const AttachingHID& state) { return LinkBadge{linkSymbol(state.link), state.link}; },
                          [](const Connected& state) { return LinkBadge{std::string(videoSymbol), state.codec}; },
                          [](const Recovering&) { return LinkBadge{"arrow.clockwise", "recovering…"}; },
                          [](const Failed&) { return LinkBadge{"exclamationmark.triangle", "failed"}; },
                          [](const Idle&) { return LinkBadge{std::string(cableSymbol), "USB · waiting"}; },
                          [](const PickingDevice&) {
                              return LinkBadge{std::string(cableSymbol), "USB · pick a phone"};
                          },
                          [](const StartingCapture&) { return LinkBadge{std::string(videoSymbol), "capture…"}; },
                      },
                      value_);
}

// Idle and picking a device share the waiting list, since in both no step towards a session has
// begun.
ConnectionState::StepList ConnectionState::stepList() const {
    return std::visit(Overloaded{
                          [](const OpeningTunnel&) { return StepList::opening; },
                          [](const AttachingHID&) { return StepList::attaching; },
                          [](const Connected&) { return StepList::connected; },
                          [](const Recovering&) { return StepList::recovering; },
                          [](const Failed&) { return StepList::failed; },
                          [](const Idle&) { return StepList::waiting; },
                          [](const PickingDevice&) { return StepList::waiting; },
                          [](const StartingCapture&) { return StepList::capturing; },
                      },
                      value_);
}

}  // namespace tessaray
