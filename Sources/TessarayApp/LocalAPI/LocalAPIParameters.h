#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaray {

// Reading one request parameter: it counts only when its key is present and its value has the
// kind the parameter needs. Routes take numbers and booleans for each other where the value is
// exact (true is 1, 1 is true, 2 is no boolean); script steps take each kind only as itself.
// A value of the right kind that the route cannot use (out of its range, or too large for 64
// bits) is refused with ParameterError, never replaced by the default.
namespace LocalAPIParameters {

enum class Kinds { bridged, strict };

// Its text is the reply's error and names the field ("x must be 0..1").
class ParameterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::optional<double> number(const nlohmann::json& object, std::string_view key, Kinds kinds);
// A normalised picture coordinate: `fallback` when absent, ParameterError outside 0…1.
double coordinate(const nlohmann::json& object, std::string_view key, Kinds kinds, double fallback);
// An integral value (300 and 300.0; not 300.5); one beyond 64 bits is a ParameterError.
std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key, Kinds kinds);
// An integral value in min…max: `fallback` when absent, ParameterError "KEY must be MIN..MAX"
// outside it.
std::int64_t integerIn(const nlohmann::json& object, std::string_view key, Kinds kinds, std::int64_t min,
                       std::int64_t max, std::int64_t fallback);
std::optional<bool> boolean(const nlohmann::json& object, std::string_view key, Kinds kinds);
std::optional<std::string> string(const nlohmann::json& object, std::string_view key);

// The button names the phone takes: "apps" and "cc" (the app switcher and Control Center
// gestures) and the engine's hardware buttons.
inline constexpr std::string_view knownButtons[] = {"apps", "cc",   "home",        "lock",
                                                    "mute", "siri", "volume-down", "volume-up"};
// A button name: `fallback` when absent, ParameterError "KEY must be one of apps, cc, ..." when it
// is no known name (the engine would send nothing for it).
std::string button(const nlohmann::json& object, std::string_view key, std::string_view fallback);

// The body read as JSON, bounded in depth: null when it is empty or not JSON; of a key given
// twice in one object the last value counts. A body nested too deeply, or holding a number too
// large for a double, is a ParameterError.
nlohmann::json readBody(std::string_view body);
// A request's body as the routes take it, read before they run (off the main thread: a large body
// takes its time). An absent body, or one of white space only, is null; a body that is there but
// is no JSON (an object that gives a key twice counts as none), or that readBody() refuses, has
// the refusal's text.
struct Body {
    nlohmann::json document;
    std::optional<std::string> refusal;
};
Body readRequestBody(std::string_view body);
// The body when it is an object; otherwise one shared empty object.
const nlohmann::json& requestObject(const nlohmann::json& body);

}  // namespace LocalAPIParameters
}  // namespace tessaray
