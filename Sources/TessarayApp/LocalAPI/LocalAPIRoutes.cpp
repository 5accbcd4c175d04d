/*
 * Maps a request's method and path to a reply or to one action on the phone. readBody parses the
 * body and checks long texts first; route then answers help, status, docs, agent runs and frames,
 * and hands a POST for the phone to controlRoute. That reads the parameters and builds a task,
 * which leased or leasedScript runs between beginLease and endLease, so that the phone has one
 * driver at a time. A bad parameter surfaces as ParameterError while the task is being built and
 * becomes a 400 before the lease is taken.
 */
#include "LocalAPIRoutes.h"

#include "LocalAPIDoScript.h"
#include "LocalAPIHelp.h"
#include "LocalAPIParameters.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Support/TextTrim.h"

#include <algorithm>

namespace tessaray {
namespace {

using LocalAPIParameters::Kinds;
constexpr auto bridged = Kinds::bridged;

// A braced list of pairs whose first items are strings becomes a JSON object in nlohmann::json, so
// the reply body is {"ok":false,"error":...}.
LocalAPIReply failure(int status, std::string error) { return {status, {{"ok", false}, {"error", std::move(error)}}}; }

// Wraps a finished reply as a task, so controlRoute can refuse a request through the same return
// type as an action, without a phone or a lease. The reply is taken by value so that the coroutine
// frame owns it.
Task<LocalAPIReply> ready(LocalAPIReply reply) { co_return reply; }

bool isTypePath(std::string_view path) { return LocalAPIRoutes::isOneOf(path, {"/v1/type", "/type"}); }
bool isOpenPath(std::string_view path) {
    return LocalAPIRoutes::isOneOf(path, {"/v1/open", "/open", "/v1/open_app", "/open_app"});
}

std::string typeText(const nlohmann::json& request) { return LocalAPIParameters::string(request, "text").value_or(""); }

// "name" is looked up when "app" is absent. Trimming comes before the checks, so a name of nothing
// but spaces turns into an empty one, which the open route refuses.
std::string appName(const nlohmann::json& request) {
    auto name = LocalAPIParameters::string(request, "app");
    if (!name) name = LocalAPIParameters::string(request, "name");
    return std::string(trimWhitespaceAndNewlines(name.value_or("")));
}

}  // namespace

LocalAPIParameters::Body LocalAPIRoutes::readBody(std::string_view method, std::string_view path, std::string_view bytes) {
    auto body = LocalAPIParameters::readRequestBody(bytes);
    if (body.refusal || method != "POST") return body;
    // Texts past their bound are refused here, off the main thread, however long they are.
    const std::string normal = normalisedPath(path);
    const auto& request = LocalAPIParameters::requestObject(body.document);
    try {
        if (isTypePath(normal)) body.refusal = LocalAPIDoScript::typeRefusal(typeText(request));
        // The type and open paths do not overlap, so this assignment cannot overwrite a refusal
        // set by the line above.
        if (isOpenPath(normal)) body.refusal = LocalAPIDoScript::appRefusal(appName(request));
    } catch (const LocalAPIParameters::ParameterError&) {
        // The route refuses it with its reason.
    }
    return body;
}

LocalAPIRoutes::LocalAPIRoutes(const LocalAPISlots& slots, LocalAPIPhoneFactory phoneFactory,
                               std::vector<std::filesystem::path> docsCandidates)
    : slots_(slots), phoneFactory_(std::move(phoneFactory)), docsCandidates_(std::move(docsCandidates)) {}

// Drops one trailing slash and then maps legacy prefixes. The length check keeps "/" itself from
// becoming empty.
std::string LocalAPIRoutes::normalisedPath(std::string_view path) {
    if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
    return remapLegacy(path);
}

bool LocalAPIRoutes::isOneOf(std::string_view path, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), path) != names.end();
}

// "/control/tap" and "/v1/control/tap" both become "/v1/tap". Unprefixed paths such as "/tap" pass
// unchanged, which is why the route lists name both forms.
std::string LocalAPIRoutes::remapLegacy(std::string_view path) {
    for (const std::string_view prefix : {std::string_view("/v1/control/"), std::string_view("/control/")}) {
        if (path.starts_with(prefix)) return "/v1/" + std::string(path.substr(prefix.size()));
    }
    return std::string(path);
}

Task<LocalAPIReply> LocalAPIRoutes::route(std::string method, std::string path, LocalAPIRequest::Query query,
                                          LocalAPIParameters::Body body, std::stop_token hangUp) {
    const std::string normal = normalisedPath(path);
    // HEAD takes the GET routes; leaving out the body is a matter for the code that writes the
    // reply.
    const bool get = method == "GET" || method == "HEAD";
    if (get && isOneOf(normal, {"/v1", "/v1/help", "/help"})) co_return LocalAPIReply{200, LocalAPIHelp::helpPayload()};
    if (get && isOneOf(normal, {"/v1/status", "/status"})) {
        nlohmann::json status = slots_.statusProvider ? slots_.statusProvider() : nlohmann::json::object();
        // The three fields below need an object, so any other JSON value from the provider is
        // replaced. They are set last and therefore win over provider fields of the same name.
        if (!status.is_object()) status = nlohmann::json::object();
        status["api"] = "tessaray-local";
        status["version"] = 3;
        status["ok"] = true;
        co_return LocalAPIReply{200, std::move(status)};
    }
    if (get && isOneOf(normal, {"/v1/docs", "/docs"}))
        co_return LocalAPIReply{200, LocalAPIHelp::docsPayload(docsCandidates_)};

    // Stands after help, status and docs, so those answer even when the body was refused. The
    // routes below do not run with a refused body.
    if (body.refusal) co_return failure(400, std::move(*body.refusal));
    nlohmann::json document = std::move(body.document);
    if (method == "POST" && normal == "/v1/agent/run") {
        // Agent runs and frames are handled before the control client is asked for, so neither
        // gets the "not connected" reply below.
        if (!slots_.agentRunHandler) co_return failure(503, "agent unavailable");
        auto run = slots_.agentRunHandler(document.is_object() ? std::move(document) : nlohmann::json::object());
        const LocalAPIReply reply = co_await std::move(run);
        co_return reply;
    }
    if (get && LocalAPIFrameInfo::isFramePath(normal)) co_return frames_.handleFrame(query, slots_);

    std::optional<std::string> refusal;

    std::shared_ptr<ControlClient> control = slots_.controlProvider ? slots_.controlProvider() : nullptr;
    // Comes before the path is matched, so without a control client an unknown path also gets 503;
    // the 404 at the end needs a connection.
    if (!control) co_return failure(503, "not connected");
    const TouchMap::Mode mode = slots_.touchModeProvider ? slots_.touchModeProvider() : TouchMap::Mode::portrait;

    if (method == "POST") {
        std::optional<Task<LocalAPIReply>> action;
        try {
            // `document` stays in this coroutine's frame until the awaited action has ended. The
            // script route relies on that, as it keeps a reference to it.
            action = controlRoute(normal, document, LocalAPIParameters::requestObject(document), std::move(control),
                                  mode, hangUp);
        } catch (const LocalAPIParameters::ParameterError& error) {
            refusal = error.what();
        }
        if (refusal) co_return failure(400, std::move(*refusal));
        if (action) {
            // A client that went before its action began (its request waited for the main
            // thread) gets none of it.
            if (hangUp.stop_requested()) throw CancellationError();
            auto task = std::move(*action);
            const LocalAPIReply reply = co_await std::move(task);
            co_return reply;
        }
    }
    // Reached by a POST that controlRoute does not know and by other methods on phone paths, such
    // as GET /v1/tap. The reply shows the path as it was sent, not the normalised one.
    co_return LocalAPIReply{404, {{"ok", false}, {"error", "not found"}, {"path", path}, {"hint", "GET /v1"}}};
}

// Returns none for an unknown path and a task otherwise. Lambdas given to leased capture by value
// because they run after this function has returned. The success replies are built up front from
// the values in use, defaults included.
std::optional<Task<LocalAPIReply>> LocalAPIRoutes::controlRoute(const std::string& path, const nlohmann::json& body,
                                                                const nlohmann::json& request,
                                                                std::shared_ptr<ControlClient> control,
                                                                TouchMap::Mode mode, const std::stop_token& hangUp) {
    using LocalAPIParameters::coordinate;
    using LocalAPIParameters::integerIn;
    // Called as an argument of leased or leasedScript, after the parameters have been read and
    // checked, so a refused request creates no phone.
    auto phone = [&] { return phoneFactory_(control, mode); };
    if (isOneOf(path, {"/v1/home", "/home"}))
        return leased(phone(), [](LocalAPIPhone& p) { return p.goHome(); }, {200, {{"ok", true}, {"action", "home"}}});
    if (isOneOf(path, {"/v1/wait", "/wait"})) {
        const std::uint64_t ms = LocalAPIDoScript::waitMs(request, false);
        // The number in the text is written out by hand and must change together with maxWaitMs.
        if (ms > LocalAPIDoScript::maxWaitMs) return ready(failure(400, "ms must be at most 60000"));
        return leased(phone(), [ms, hangUp](LocalAPIPhone& p) { return LocalAPIDoScript::pause(p, ms, hangUp); },
                      {200, {{"ok", true}, {"action", "wait"}, {"ms", ms}}});
    }
    if (isOneOf(path, {"/v1/spotlight", "/spotlight"})) {
        const bool home = LocalAPIParameters::boolean(request, "home", bridged).value_or(true);
        return leased(phone(), [home](LocalAPIPhone& p) { return p.openSpotlight(home); },
                      {200, {{"ok", true}, {"action", "spotlight"}, {"home", home}}});
    }
    if (isOneOf(path, {"/v1/clear", "/clear", "/v1/clear_field", "/clear_field"})) {
        const std::int64_t count =
            std::clamp<std::int64_t>(LocalAPIParameters::integer(request, "backspaces", bridged).value_or(28), 0, 60);
        return leased(phone(), [count](LocalAPIPhone& p) { return p.clearField(count); },
                      {200, {{"ok", true}, {"action", "clear"}, {"backspaces", count}}});
    }
    if (isOpenPath(path)) {
        const std::string app = appName(request);
        if (app.empty()) return ready(failure(400, "app required"));
        if (auto refusal = LocalAPIDoScript::appRefusal(app)) return ready(failure(400, std::move(*refusal)));
        return leased(phone(), [app, hangUp](LocalAPIPhone& p) { return LocalAPIDoScript::openApp(p, app, hangUp); },
                      {200, {{"ok", true}, {"action", "open"}, {"app", app}}});
    }
    if (isOneOf(path, {"/v1/do", "/do"})) return leasedScript(phone(), body, hangUp);
    if (isOneOf(path, {"/v1/tap", "/tap"})) {
        const double x = coordinate(request, "x", bridged, 0.5);
        const double y = coordinate(request, "y", bridged, 0.5);
        return leased(phone(), [x, y](LocalAPIPhone& p) { return p.tap(x, y); },
                      {200, {{"ok", true}, {"action", "tap"}, {"x", x}, {"y", y}}});
    }
    if (isOneOf(path, {"/v1/swipe", "/swipe"})) {
        const double x = coordinate(request, "x", bridged, 0.5);
        const double y = coordinate(request, "y", bridged, 0.8);
        // x1 falls back to the x just read, so a request without end points moves straight along
        // y: x = 0.3 alone gives (0.3, 0.8) to (0.3, 0.2). x must therefore be read first.
        const double x1 = coordinate(request, "x1", bridged, x);
        const double y1 = coordinate(request, "y1", bridged, 0.2);
        const std::int64_t ms = integerIn(request, "ms", bridged, 0, LocalAPIDoScript::maxSwipeMs, 300);
        return leased(phone(), [=](LocalAPIPhone& p) { return LocalAPIDoScript::swipe(p, x, y, x1, y1, ms, hangUp); },
                      {200, {{"ok", true}, {"action", "swipe"}}});
    }
    if (isTypePath(path)) {
        std::string text = typeText(request);
        auto reset = LocalAPIParameters::boolean(request, "resetBefore", bridged);
        // The snake-case spelling counts only when "resetBefore" is absent; with neither, the
        // reset is on.
        if (!reset) reset = LocalAPIParameters::boolean(request, "reset_before", bridged);
        const bool resetBefore = reset.value_or(true);
        if (auto refusal = LocalAPIDoScript::typeRefusal(text)) return ready(failure(400, std::move(*refusal)));
        // Counts grapheme clusters, not bytes: an "e" followed by a combining accent is one.
        const auto chars = GraphemeClusters::count(text);
        return leased(phone(),
                      [text, resetBefore, hangUp](LocalAPIPhone& p) {
                          return LocalAPIDoScript::type(p, text, resetBefore, hangUp);
                      },
                      {200, {{"ok", true}, {"action", "type"}, {"chars", chars}}});
    }
    if (isOneOf(path, {"/v1/key", "/key"})) {
        // The bounds passed here and for mods are the full ranges of the 16-bit and 8-bit types,
        // so a value within them is unchanged by the cast.
        const auto usage = static_cast<std::uint16_t>(integerIn(request, "usage", bridged, 0, 65535, 0));
        const auto mods = static_cast<std::uint8_t>(integerIn(request, "mods", bridged, 0, 255, 0));
        return leased(phone(), [usage, mods](LocalAPIPhone& p) { return p.key(usage, mods); },
                      {200, {{"ok", true}, {"action", "key"}}});
    }
    if (isOneOf(path, {"/v1/keyboard/reset", "/keyboard/reset"})) {
        return leased(phone(),
                      [](LocalAPIPhone& p) -> Task<> {
                          p.keyboardReset();
                          co_return;
                      },
                      {200, {{"ok", true}, {"action", "keyboard_reset"}}});
    }
    if (isOneOf(path, {"/v1/button", "/button"})) {
        std::string name = LocalAPIParameters::button(request, "name", "home");
        return leased(phone(), [name](LocalAPIPhone& p) { return p.button(name); },
                      {200, {{"ok", true}, {"action", "button"}, {"name", name}}});
    }
    return std::nullopt;
}

bool LocalAPIRoutes::beginLease() const {
    // Without a gate (tools and tests that install none) nothing else drives the phone.
    return !slots_.beginControlAction || slots_.beginControlAction();
}

// Call once for each beginLease that returned true, and not after a refused one, since that lease
// belongs to another driver.
void LocalAPIRoutes::endLease() const {
    if (slots_.endControlAction) slots_.endControlAction();
}

// Owns the phone and the action in its own frame, because the action works on a reference to the
// phone across suspensions. The given `success` is returned when the input was delivered;
// otherwise its "action" field labels the 503.
Task<LocalAPIReply> LocalAPIRoutes::leased(std::unique_ptr<LocalAPIPhone> phone,
                                           std::function<Task<>(LocalAPIPhone&)> action, LocalAPIReply success) {
    // A refused lease runs nothing: the agent or a playback owns the phone.
    if (!beginLease()) co_return failure(409, "device busy");
    std::optional<InputDeliveryError> undelivered;
    try {
        // deliveryFailure hands an undelivered input back as a value, which becomes the 503 below.
        // Other exceptions, a cancellation among them, take the catch path.
        auto run = LocalAPIDoScript::deliveryFailure(action(*phone));
        undelivered = co_await std::move(run);
    } catch (...) {
        // The lease is given back by hand on both ways out, here and after the block. Without this
        // call a throwing action would leave it taken.
        endLease();
        throw;
    }
    endLease();
    if (undelivered) {
        LocalAPIReply reply{
            503, {{"ok", false}, {"action", success.json.value("action", "")}, {"error", undelivered->description()}}};
        // Typed text says how much of it the phone got.
        if (undelivered->arrived()) reply.json["arrived"] = *undelivered->arrived();
        co_return reply;
    }
    co_return success;
}

// `body` is a reference held across suspensions, so the caller must keep the document alive until
// the task ends, as route does. Unlike leased, this returns the script's own reply unchanged, and
// one lease covers the whole script.
Task<LocalAPIReply> LocalAPIRoutes::leasedScript(std::unique_ptr<LocalAPIPhone> phone, const nlohmann::json& body,
                                                 std::stop_token hangUp) {
    if (!beginLease()) co_return failure(409, "device busy");
    LocalAPIReply reply;
    try {
        auto run = LocalAPIDoScript::runDo(body, *phone, std::move(hangUp));
        reply = co_await std::move(run);
    } catch (...) {
        endLease();
        throw;
    }
    endLease();
    co_return reply;
}

}  // namespace tessaray
