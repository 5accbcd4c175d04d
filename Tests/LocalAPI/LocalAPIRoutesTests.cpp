/*
 * Sends requests through the routes to a fake phone and checks both the reply and what the phone
 * was told to do. A request goes through readBody, which parses the body and may already refuse
 * it, and then through route, a task that is run to its end. The slots supply the surroundings:
 * the control client, status, touch mode, agent handler and the lease that guards control actions.
 * The tests change the slots after the routes are built, so the routes must see the live slots and
 * not an early copy. The shared record collects the phone's calls as short strings such as "tap
 * 0.5 0.5".
 */
#include "LocalAPITestSupport.h"
#include "TessarayApp/LocalAPI/LocalAPIRoutes.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using testing::PhoneRecord;

class LocalAPIRoutesTest : public ::testing::Test {
protected:
    // Does what a server would do with one request, and waits for the reply. The last argument is
    // a default stop token, which can never ask for a stop.
    LocalAPIReply call(const std::string& method, const std::string& path, const std::string& body = "",
                       LocalAPIRequest::Query query = {}) {
        return testing::runToEnd(routes.route(method, path, std::move(query), LocalAPIRoutes::readBody(method, path, body), {}));
    }
    // Makes the routes see a phone. The lambda holds the client by shared pointer, so it lives as
    // long as the provider and each call returns the same one. Actions are observed through
    // record, not through this client.
    void connect() {
        auto control = testing::idleControlClient();
        slots.controlProvider = [control] { return control; };
    }

    // Shared with the fake phone factory. It and slots must be declared before routes, whose
    // initialiser uses both.
    std::shared_ptr<PhoneRecord> record = std::make_shared<PhoneRecord>();
    LocalAPISlots slots;
    LocalAPIRoutes routes{slots, testing::fakePhoneFactory(record), {}};
};

TEST_F(LocalAPIRoutesTest, PathNormalisation) {
    // One trailing slash is dropped, never two, so "/v1/tap//" keeps one and later matches no
    // route. A path under /control/ or /v1/control/ moves to /v1/. The slash is dropped before the
    // prefix is looked for, so "/v1/control/" ends as "/v1/control" with nothing left to move. The
    // prefix has to be a whole segment, which leaves /v1/controlx alone.
    const std::pair<const char*, const char*> cases[] = {
        {"/v1/tap/", "/v1/tap"},          {"/v1/tap//", "/v1/tap/"},         {"/", "/"},
        {"/control/swipe", "/v1/swipe"},  {"/v1/control/swipe", "/v1/swipe"}, {"/v1/control/", "/v1/control"},
        {"/control/", "/control"},        {"/v1/controlx/tap", "/v1/controlx/tap"},
    };
    for (const auto& [path, normal] : cases) EXPECT_EQ(LocalAPIRoutes::normalisedPath(path), normal) << path;
}

TEST_F(LocalAPIRoutesTest, InformationRoutesNeedNoPhone) {
    // The provider tries to set ok and api itself. The fixed fields must win, while its other
    // keys, such as device, are added to the reply.
    slots.statusProvider = [] { return nlohmann::json{{"ok", false}, {"api", "other"}, {"device", "phone"}}; };
    const auto status = call("GET", "/status/");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json, nlohmann::json({{"ok", true}, {"api", "tessaray-local"}, {"version", 3}, {"device", "phone"}}));
    EXPECT_EQ(call("GET", "/v1").json["api"], "tessaray-local");
    EXPECT_EQ(call("GET", "/v1/docs").status, 200);
    // HEAD is answered as GET; other methods are no information route, so without a phone 503.
    EXPECT_EQ(call("HEAD", "/v1/status").json["api"], "tessaray-local");
    EXPECT_EQ(call("POST", "/v1/help").status, 503);
}

TEST_F(LocalAPIRoutesTest, CheckOrderWithAndWithoutPhone) {
    struct Case {
        const char* method;
        const char* path;
        int withoutPhone;
        int withPhone;
    };
    // The order of the checks shows in the codes: information routes first, then the phone, then
    // the path and method. An unknown path is therefore 503 while no phone is there, and turns
    // into 404 once one is. A wrong method gives the same 404 as an unknown path.
    const Case cases[] = {
        {"GET", "/v1/tap", 503, 404},       {"POST", "/v1/tap", 503, 200},      {"POST", "/v1/nothing", 503, 404},
        {"POST", "/v1/tap//", 503, 404},    {"POST", "/v1/control/", 503, 404}, {"POST", "/control/swipe", 503, 200},
        {"PUT", "/v1/home", 503, 404},      {"GET", "/v1/status", 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Reset for each row, since connect() in the row before left a provider behind.
        slots.controlProvider = nullptr;
        EXPECT_EQ(call(c.method, c.path).status, c.withoutPhone);
        connect();
        EXPECT_EQ(call(c.method, c.path).status, c.withPhone);
    }
    // The reply names the path as the client sent it, trailing slash included, not the normalised
    // form.
    const auto missing = call("POST", "/v1/control/");
    EXPECT_EQ(missing.json, nlohmann::json({{"ok", false}, {"error", "not found"}, {"path", "/v1/control/"}, {"hint", "GET /v1"}}));
    // A provider that returns no client counts as no phone, just like a missing provider.
    slots.controlProvider = [] { return std::shared_ptr<ControlClient>(); };
    EXPECT_EQ(call("POST", "/v1/tap").json, nlohmann::json({{"ok", false}, {"error", "not connected"}}));
}

// Runs each body through its route and compares three things at once: the status, the whole reply
// and the calls that reached the phone. Numbers follow the rules of their own route. A clear count
// is clamped, so 100 becomes 60 and -3 becomes 0, yet 1e20 is refused because it does not fit in
// 64 bits. A wait of 2.9 ms is cut to 2 and a negative one to 0, but a key usage of 4.5 becomes 0,
// not 4.
TEST_F(LocalAPIRoutesTest, ControlRouteParameters) {
    connect();
    // The names are listed in alphabetical order, and the script route reports the same text as
    // the button route.
    const std::string buttonError = "name must be one of apps, cc, home, lock, mute, siri, volume-down, volume-up";
    struct Case {
        const char* path;
        const char* body;
        int status;
        nlohmann::json reply;
        // What the phone received. It is empty for a refused request, except in the script row,
        // where the step before the bad one has already run.
        std::vector<std::string> calls;
    };
    // A value of the wrong type counts as absent: x as "0.1" gives 0.5. A boolean does count as a
    // number, so y as true gives 1, and a number counts as a flag, so home as 0 is false. The
    // swipe's x stands for both ends. A wait takes ms before seconds, so 100 ms beats 9 s. The
    // typed text has three characters, since e and its combining accent are one. In the script row
    // "at" is the index of the failed step, and "done" lists the steps that ran.
    const Case cases[] = {
        {"/v1/tap", R"({"x": 0.25, "y": 0.4})", 200, {{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}, {"tap 0.25 0.4"}},
        // A body that is there but is no JSON is refused; an absent one takes the defaults.
        {"/v1/tap", "not json", 400, {{"ok", false}, {"error", "body is not JSON"}}, {}},
        {"/v1/tap", R"({"x": NaN})", 400, {{"ok", false}, {"error", "body is not JSON"}}, {}},
        {"/v1/tap", R"({"x": 0.2)", 400, {{"ok", false}, {"error", "body is not JSON"}}, {}},
        {"/v1/do", R"([{"op": "tap"}]])", 400, {{"ok", false}, {"error", "body is not JSON"}}, {}},
        // A key given twice, at the top or within a script's step.
        {"/v1/tap", R"({"x":0.1,"x":0.9})", 400, {{"ok", false}, {"error", "body is not JSON"}}, {}},
        {"/v1/do", R"([{"op": "tap", "x": 0.1, "x": 0.9}])", 400, {{"ok", false}, {"error", "body is not JSON"}}, {}},
        {"/v1/tap", " \r\n", 200, {{"ok", true}, {"action", "tap"}, {"x", 0.5}, {"y", 0.5}}, {"tap 0.5 0.5"}},
        {"/v1/tap", R"([{"x": 0.1}])", 200, {{"ok", true}, {"action", "tap"}, {"x", 0.5}, {"y", 0.5}}, {"tap 0.5 0.5"}},
        {"/v1/tap", R"({"x": "0.1", "y": true})", 200, {{"ok", true}, {"action", "tap"}, {"x", 0.5}, {"y", 1}}, {"tap 0.5 1"}},
        {"/v1/swipe", R"({"x": 0.3})", 200, {{"ok", true}, {"action", "swipe"}}, {"swipe 0.3 0.8 0.3 0.2 300"}},
        {"/v1/swipe", R"({"ms": 10001})", 400, {{"ok", false}, {"error", "ms must be 0..10000"}}, {}},
        {"/v1/swipe", R"({"ms": 300.5})", 200, {{"ok", true}, {"action", "swipe"}}, {"swipe 0.5 0.8 0.5 0.2 300"}},
        {"/v1/clear", R"({"backspaces": 100})", 200, {{"ok", true}, {"action", "clear"}, {"backspaces", 60}}, {"clear 60"}},
        {"/clear_field", R"({"backspaces": -3})", 200, {{"ok", true}, {"action", "clear"}, {"backspaces", 0}}, {"clear 0"}},
        {"/v1/clear", "", 200, {{"ok", true}, {"action", "clear"}, {"backspaces", 28}}, {"clear 28"}},
        {"/v1/wait", R"({"seconds": 1.5})", 200, {{"ok", true}, {"action", "wait"}, {"ms", 1500}}, {"sleep 1500"}},
        {"/v1/wait", R"({"ms": 2.9})", 200, {{"ok", true}, {"action", "wait"}, {"ms", 2}}, {"sleep 2"}},
        {"/v1/wait", R"({"ms": -5})", 200, {{"ok", true}, {"action", "wait"}, {"ms", 0}}, {"sleep 0"}},
        {"/v1/wait", R"({"ms": "300"})", 200, {{"ok", true}, {"action", "wait"}, {"ms", 500}}, {"sleep 500"}},
        {"/v1/wait", R"({"ms": 100, "seconds": 9})", 200, {{"ok", true}, {"action", "wait"}, {"ms", 100}}, {"sleep 100"}},
        {"/v1/wait", R"({"seconds": 1e300})", 400, {{"ok", false}, {"error", "ms must be at most 60000"}}, {}},
        {"/v1/wait", R"({"ms": 18446744073709551615})", 400, {{"ok", false}, {"error", "ms must be at most 60000"}}, {}},
        {"/v1/spotlight", "", 200, {{"ok", true}, {"action", "spotlight"}, {"home", true}}, {"spotlight home"}},
        {"/v1/spotlight", R"({"home": 0})", 200, {{"ok", true}, {"action", "spotlight"}, {"home", false}}, {"spotlight"}},
        {"/v1/spotlight", R"({"home": 2})", 200, {{"ok", true}, {"action", "spotlight"}, {"home", true}}, {"spotlight home"}},
        {"/v1/open", R"({"app": "  "})", 400, {{"ok", false}, {"error", "app required"}}, {}},
        {"/open_app", R"({"app": 7, "name": " Settings\n"})", 200, {{"ok", true}, {"action", "open"}, {"app", "Settings"}}, {"open Settings"}},
        {"/v1/type", "", 200, {{"ok", true}, {"action", "type"}, {"chars", 0}}, {"type  reset"}},
        {"/v1/type", R"({"text": " e\u0301!", "resetBefore": "no", "reset_before": false})", 200,
         {{"ok", true}, {"action", "type"}, {"chars", 3}}, {"type  e\xCC\x81! noreset"}},
        {"/v1/key", R"({"usage": 40, "mods": 8})", 200, {{"ok", true}, {"action", "key"}}, {"key 40 8"}},
        {"/v1/key", R"({"usage": 65536})", 400, {{"ok", false}, {"error", "usage must be 0..65535"}}, {}},
        {"/v1/key", R"({"mods": -1})", 400, {{"ok", false}, {"error", "mods must be 0..255"}}, {}},
        {"/v1/key", R"({"usage": 4.5})", 200, {{"ok", true}, {"action", "key"}}, {"key 0 0"}},
        {"/v1/keyboard/reset", "", 200, {{"ok", true}, {"action", "keyboard_reset"}}, {"keyboardReset"}},
        {"/v1/button", "", 200, {{"ok", true}, {"action", "button"}, {"name", "home"}}, {"button home"}},
        {"/button", R"({"name": "apps"})", 200, {{"ok", true}, {"action", "button"}, {"name", "apps"}}, {"button apps"}},
        {"/v1/button", R"({"name": "volume-up"})", 200, {{"ok", true}, {"action", "button"}, {"name", "volume-up"}},
         {"button volume-up"}},
        // A name the engine has no button for would send nothing.
        {"/v1/button", R"({"name": "volumeUp"})", 400, {{"ok", false}, {"error", buttonError}}, {}},
        {"/v1/button", R"({"name": "power"})", 400, {{"ok", false}, {"error", buttonError}}, {}},
        {"/v1/do", R"([{"op": "home"}, {"op": "button", "name": "bogus"}])", 400,
         {{"ok", false}, {"error", buttonError}, {"at", 1}, {"done", {"home"}}}, {"home"}},
        {"/v1/home", "", 200, {{"ok", true}, {"action", "home"}}, {"home"}},
        // Present but unusable: refused, naming the field, never replaced by the default.
        {"/v1/tap", R"({"x": 1, "y": 0})", 200, {{"ok", true}, {"action", "tap"}, {"x", 1}, {"y", 0}}, {"tap 1 0"}},
        {"/v1/tap", R"({"x": 200, "y": 400})", 400, {{"ok", false}, {"error", "x must be 0..1"}}, {}},
        {"/v1/tap", R"({"y": -0.01})", 400, {{"ok", false}, {"error", "y must be 0..1"}}, {}},
        {"/v1/tap", R"({"y": 0.5, "x": 1e400})", 400, {{"ok", false}, {"error", "x is out of range"}}, {}},
        {"/v1/swipe", R"({"y1": 1.5})", 400, {{"ok", false}, {"error", "y1 must be 0..1"}}, {}},
        {"/v1/swipe", R"({"ms": -9223372036854775809})", 400, {{"ok", false}, {"error", "ms must be 0..10000"}}, {}},
        {"/v1/key", R"({"usage": 1e20})", 400, {{"ok", false}, {"error", "usage must be 0..65535"}}, {}},
        {"/v1/key", R"({"usage": 100000000000000000000})", 400, {{"ok", false}, {"error", "usage must be 0..65535"}}, {}},
        {"/v1/key", R"({"mods": 18446744073709551615})", 400, {{"ok", false}, {"error", "mods must be 0..255"}}, {}},
        {"/v1/clear", R"({"backspaces": 1e20})", 400, {{"ok", false}, {"error", "backspaces must fit in 64 bits"}}, {}},
        {"/v1/do", R"({"steps": [{"op": "wait", "ms": 1e400}]})", 400, {{"ok", false}, {"error", "ms is out of range"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        // Emptied for each row, so that the calls compared below belong to this request alone.
        record->calls.clear();
        const auto reply = call("POST", c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json, c.reply);
        EXPECT_EQ(record->snapshot(), c.calls);
    }
}

// A request whose client went before it ran sends nothing and holds no lease.
TEST_F(LocalAPIRoutesTest, AClientThatWentBeforeItsActionBeganGetsNoneOfIt) {
    connect();
    int leases = 0;
    slots.beginControlAction = [&] {
        ++leases;
        return true;
    };
    // The stop is asked for before the route starts, so the token is already set when the action
    // would take its lease.
    std::stop_source gone;
    gone.request_stop();
    for (const auto& [path, body] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/v1/tap", "{}"}, {"/v1/swipe", "{}"}, {"/v1/key", R"({"usage": 40})"}, {"/v1/do", R"([{"op": "tap"}])"}}) {
        SCOPED_TRACE(path);
        // The outcome is a CancellationError and not a reply, as nobody is left to read one. The
        // count and the record below then prove that it came before the lease and before any phone
        // call.
        EXPECT_THROW(testing::runToEnd(routes.route("POST", path, {}, LocalAPIParameters::readRequestBody(body),
                                                    gone.get_token())),
                     CancellationError);
    }
    EXPECT_EQ(leases, 0);
    EXPECT_TRUE(record->snapshot().empty());
}

TEST_F(LocalAPIRoutesTest, TouchModeComesFromItsProviderOrIsPortrait) {
    connect();
    call("POST", "/v1/tap");
    // Set between two taps on the same routes: the mode must be asked for at each action and not
    // remembered from the first.
    slots.touchModeProvider = [] { return TouchMap::Mode::landscapeLeft; };
    call("POST", "/v1/tap");
    EXPECT_EQ(record->modes, (std::vector{TouchMap::Mode::portrait, TouchMap::Mode::landscapeLeft}));
}

TEST_F(LocalAPIRoutesTest, LeaseIsTakenAfterTheChecksAndReturnedBeforeTheReply) {
    connect();
    std::vector<std::string> events;
    // Captured by reference, so the test can turn the lease down later without installing a new
    // slot.
    bool grant = true;
    slots.beginControlAction = [&] {
        events.push_back("begin");
        return grant;
    };
    slots.endControlAction = [&] { events.push_back("end"); };
    // The phone's calls go into the same list as begin and end, which makes their order visible.
    record->onCall = [&](const std::string& call) { events.push_back(call); };

    // Both requests have a bad parameter. They must fail before the lease is asked for, or a
    // client's mistake could hold up the device.
    EXPECT_EQ(call("POST", "/v1/open", R"({"app": ""})").status, 400);
    EXPECT_EQ(call("POST", "/v1/key", R"({"usage": -1})").status, 400);
    EXPECT_TRUE(events.empty());

    record->failActions = true;  // an executor error is dropped, and the lease still goes back
    EXPECT_EQ(call("POST", "/v1/tap").status, 200);
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "tap 0.5 0.5", "end"}));
    record->failActions = false;

    events.clear();
    // The script takes one lease for all its steps. With a lease for each step, another client
    // could get in between home and tap.
    EXPECT_EQ(call("POST", "/v1/do", R"([{"op": "home"}, {"op": "tap"}])").status, 200);
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "home", "tap 0.5 0.5", "end"}));

    events.clear();
    grant = false;
    const auto busy = call("POST", "/v1/home");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json, nlohmann::json({{"ok", false}, {"error", "device busy"}}));
    // A script meets the same refusal as a single action. A begin that was turned down must not be
    // followed by end, which would give back a lease that someone else holds, so the list shows
    // two begins and nothing more.
    EXPECT_EQ(call("POST", "/v1/do", R"([{"op": "home"}])").status, 409);
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "begin"}));
    EXPECT_EQ(record->snapshot().size(), 3u);  // only the earlier tap, home and tap

    // Information and agent routes take no lease.
    events.clear();
    call("GET", "/v1/status");
    call("GET", "/v1/frame");
    call("POST", "/v1/agent/run");
    EXPECT_TRUE(events.empty());
}

TEST_F(LocalAPIRoutesTest, AgentRunGoesToItsHandlerWithoutAPhone) {
    // There is no connect() in this test: agent routes are answered without a control client, and
    // without a handler they say that the agent is unavailable.
    EXPECT_EQ(call("POST", "/v1/agent/run").json, nlohmann::json({{"ok", false}, {"error", "agent unavailable"}}));
    nlohmann::json seen;
    // This lambda is a coroutine that reaches seen through its own captures, so the lambda object
    // must outlive the task. The slot holds it for the whole call.
    slots.agentRunHandler = [&](nlohmann::json request) -> Task<LocalAPIReply> {
        seen = request;
        co_return LocalAPIReply{503, {{"ok", false}, {"error", "phone not ready"}}};
    };
    // The handler gets the body as parsed JSON, and its status and reply come back unchanged. The
    // trailing slash shows that this route is normalised like the others.
    const auto reply = call("POST", "/v1/agent/run/", R"({"goal": "open settings"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.json["error"], "phone not ready");
    EXPECT_EQ(seen, nlohmann::json({{"goal", "open settings"}}));
}

// Characters are what a user sees: 512 thumbs with a skin tone (two scalars each) still type.
TEST_F(LocalAPIRoutesTest, TextToTypeIsBoundedInCharacters) {
    connect();
    std::string thumbs;
    // Each thumb is two scalars of four bytes, so the text has 1024 scalars and 4096 bytes. A
    // bound counted in either of those would refuse it, while counted in characters it is exactly
    // 512.
    for (int i = 0; i < 512; ++i) thumbs += "\U0001F44D\U0001F3FD";
    EXPECT_EQ(call("POST", "/v1/type", nlohmann::json{{"text", thumbs}}.dump()).json,
              (nlohmann::json{{"ok", true}, {"action", "type"}, {"chars", 512}}));
    EXPECT_EQ(record->snapshot(), std::vector<std::string>{"type " + thumbs + " reset"});
    // One character over the bound, in plain letters, so no question of how to count comes into
    // it.
    const auto refused = call("POST", "/v1/type", nlohmann::json{{"text", std::string(513, 'a')}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json, (nlohmann::json{{"ok", false}, {"error", "text exceeds 512 characters"}}));
    // A NUL would be pasted onto the phone as it is.
    const auto withNul = call("POST", "/v1/type", R"({"text":"x\u0000y"})");
    EXPECT_EQ(withNul.status, 400);
    EXPECT_EQ(withNul.json, (nlohmann::json{{"ok", false}, {"error", "text contains a NUL character"}}));
    // Still the one call from the thumbs: neither refused text reached the phone, not even in
    // part.
    EXPECT_EQ(record->snapshot().size(), 1u);
}

// A text past its bound is refused where the body is read, off the main thread: a megabyte of it
// costs the main thread nothing but the reply.
TEST_F(LocalAPIRoutesTest, TextsPastTheirBoundAreRefusedWhereTheBodyIsRead) {
    // The 64 bytes left over make room for the JSON around the text, so the whole body stays just
    // under a mebibyte.
    const std::string huge(1024 * 1024 - 64, 'a');
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        // Empty where readBody must let the body through, whatever the route does with it later.
        std::optional<std::string> refusal;
    };
    // The path is normalised before the bound is chosen, so /type/ and /open_app are held to the
    // same limits as their /v1 forms. An app given as "name" is checked too, and the message still
    // says app. Exactly 512 characters pass. A GET, or a tap with a stray text field, types
    // nothing, so its long text is not refused here.
    const Case cases[] = {
        {"POST", "/v1/type", nlohmann::json{{"text", huge}}.dump(), "text exceeds 512 characters"},
        {"POST", "/type/", nlohmann::json{{"text", huge}}.dump(), "text exceeds 512 characters"},
        {"POST", "/v1/open", nlohmann::json{{"app", std::string(101, 'n')}}.dump(), "app exceeds 100 characters"},
        {"POST", "/open_app", R"({"name":"x\u0000y"})", "app contains a NUL character"},
        {"POST", "/v1/type", nlohmann::json{{"text", std::string(512, 'a')}}.dump(), std::nullopt},
        {"GET", "/v1/type", nlohmann::json{{"text", huge}}.dump(), std::nullopt},
        {"POST", "/v1/tap", nlohmann::json{{"text", huge}}.dump(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Calls readBody alone, without route, which proves that the refusal is settled before any
        // routing starts.
        EXPECT_EQ(LocalAPIRoutes::readBody(c.method, c.path, c.body).refusal, c.refusal);
    }
}

}  // namespace
}  // namespace tessaray
