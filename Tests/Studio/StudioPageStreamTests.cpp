// The studio page against the server's WebSocket stream: what it draws in each codec, what its
// input becomes on the phone, and how it keeps exactly one stream open.
#include "StreamTestSupport.h"
#include "StudioBrowserFixture.h"
#include "TessarayApp/LocalAPI/H264StreamEncoder.h"

#include <cmath>
#include <cstdlib>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int screenWidth = 360;
constexpr int screenHeight = 640;

struct Colour {
    int red, green, blue;
};

// Four flat quarters, so that the colours survive JPEG and H.264 and the orientation shows.
constexpr Colour quarters[4] = {{220, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}};

PixelBuffer quarteredScreen() {
    auto frame = *PixelBuffer::make(screenWidth, screenHeight);
    for (int y = 0; y < screenHeight; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData() + static_cast<std::size_t>(y) * frame.bytesPerRow());
        for (int x = 0; x < screenWidth; ++x) {
            const Colour& colour = quarters[(y >= screenHeight / 2 ? 2 : 0) + (x >= screenWidth / 2 ? 1 : 0)];
            row[4 * x] = static_cast<std::uint8_t>(colour.blue);
            row[4 * x + 1] = static_cast<std::uint8_t>(colour.green);
            row[4 * x + 2] = static_cast<std::uint8_t>(colour.red);
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

// The centre of each quarter, in canvas pixels, in the order of `quarters`.
json quarterCentres() {
    return json{{screenWidth / 4, screenHeight / 4},
                {3 * screenWidth / 4, screenHeight / 4},
                {screenWidth / 4, 3 * screenHeight / 4},
                {3 * screenWidth / 4, 3 * screenHeight / 4}};
}

json screenOptions() { return {{"width", screenWidth}, {"height", screenHeight}, {"points", quarterCentres()}}; }

void expectQuarters(const json& pixels, int tolerance) {
    ASSERT_TRUE(pixels.is_array() && pixels.size() == 4) << pixels;
    for (std::size_t i = 0; i < 4; ++i) {
        const int seen[3] = {pixels[i][0], pixels[i][1], pixels[i][2]};
        const int wanted[3] = {quarters[i].red, quarters[i].green, quarters[i].blue};
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(seen[channel], wanted[channel], tolerance) << "quarter " << i << ": " << pixels[i];
    }
}

std::string codecOf(const json& socket) {
    const std::string url = socket["url"];
    return url.substr(url.rfind('=') + 1);
}

std::vector<std::string> codecs(const json& sockets) {
    std::vector<std::string> out;
    for (const auto& socket : sockets) out.push_back(codecOf(socket));
    return out;
}

std::vector<int> states(const json& sockets) {
    std::vector<int> out;
    for (const auto& socket : sockets) out.push_back(socket["state"]);
    return out;
}

constexpr int open = 1;
constexpr int closed = 3;

TEST_F(StudioBrowserTest, JPEGModeDrawsTheFrameAtItsSizeInItsColours) {
    showOnPhone(quarteredScreen());
    const json seen = runScenario("jpegFrame", screenOptions());
    ASSERT_TRUE(seen.is_object());
    expectQuarters(seen["pixels"], 12);
    EXPECT_EQ(codecs(seen["sockets"]), std::vector<std::string>{"jpeg"});
    EXPECT_EQ(seen["consoleErrors"], json::array());
}

// A point of the picture in phone touch coordinates, as the server quantises it.
int touchAt(double fraction) { return static_cast<int>(std::floor(fraction * 65535)); }

void expectTouch(const StudioBrowserTest::EngineInput& input, const std::string& type, double x, double y) {
    // The pointer lands on whole CSS pixels of a box about 360 wide: a few hundredths of slack.
    constexpr int slack = 1000;
    EXPECT_EQ(input.path, "/touch");
    EXPECT_EQ(input.body["type"], type) << input.body;
    EXPECT_NEAR(input.body["x"].get<int>(), touchAt(x), slack) << input.body;
    EXPECT_NEAR(input.body["y"].get<int>(), touchAt(y), slack) << input.body;
}

TEST_F(StudioBrowserTest, PointerWheelAndKeysBecomeTouchesKeysAndTheHomeButton) {
    showOnPhone(quarteredScreen());
    const json seen = runScenario("input", screenOptions());
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(states(seen["sockets"]), std::vector<int>{open}) << "the commands went over the stream";
    EXPECT_EQ(seen["consoleErrors"], json::array());

    std::vector<EngineInput> touches, keys;
    // Everything has arrived once both lifts and the Enter key's release have.
    const auto complete = [](const std::vector<EngineInput>& input) {
        int lifts = 0, keyEvents = 0;
        for (const auto& one : input) {
            if (one.path == "/touch" && one.body.is_object() && one.body.value("type", "") == "release") ++lifts;
            if (one.path == "/key") ++keyEvents;
        }
        return lifts >= 2 && keyEvents >= 4;
    };
    for (auto& input : engineInputOnce(complete)) (input.path == "/touch" ? touches : keys).push_back(input);

    // The drag: a contact where the pointer went down, contacts moving right, the lift where it
    // went up.
    ASSERT_GE(touches.size(), 6u);
    expectTouch(touches[0], "contact", 0.25, 0.5);
    std::size_t lift = 1;
    while (lift < touches.size() && touches[lift].body["type"] == "contact") {
        EXPECT_GE(touches[lift].body["x"].get<int>(), touches[lift - 1].body["x"].get<int>()) << touches[lift].body;
        ++lift;
    }
    ASSERT_GE(lift, 2u);
    expectTouch(touches[lift - 1], "contact", 0.75, 0.5);
    ASSERT_LT(lift, touches.size());
    expectTouch(touches[lift], "release", 0.75, 0.5);

    // The scroll: a contact under the pointer, one moved up with the fingers, and the lift there.
    ASSERT_EQ(touches.size(), lift + 4);
    expectTouch(touches[lift + 1], "contact", 0.5, 0.5);
    expectTouch(touches[lift + 2], "contact", 0.5, 0.5 - 0.0012 * 100);
    expectTouch(touches[lift + 3], "release", 0.5, 0.5 - 0.0012 * 100);

    // A character and Enter: a press, and its release about 25 ms later; Escape is the home
    // button, not a key.
    const json wanted[] = {
        {{"down", true}, {"usage", 0}, {"char", "a"}, {"mods", 0}},
        {{"down", false}, {"usage", 0}, {"char", "a"}, {"mods", 0}},
        {{"down", true}, {"usage", 40}, {"char", ""}, {"mods", 0}},
        {{"down", false}, {"usage", 40}, {"char", ""}, {"mods", 0}},
    };
    ASSERT_EQ(keys.size(), std::size(wanted));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].path, "/key");
        EXPECT_EQ(keys[i].body, wanted[i]) << i;
    }
    EXPECT_EQ(api->phone->snapshot(), std::vector<std::string>{"button home"});

    // The page's own timing, from the times its messages left it: the engine sees them shifted by
    // each post's latency, which a busy machine stretches and squeezes. The scroll lifts 120 ms
    // after its last wheel event (its two contacts leave at that event), a key 25 ms after its
    // press; timers never fire early, and the upper bounds only tell these timers from another
    // cause of the lift.
    std::vector<std::pair<double, json>> sentTouches, sentKeys;
    for (const auto& sent : seen["sent"]) {
        const std::string action = sent["message"].value("action", "");
        if (action == "touch") sentTouches.emplace_back(sent["at"].get<double>(), sent["message"]);
        if (action == "key") sentKeys.emplace_back(sent["at"].get<double>(), sent["message"]);
    }
    ASSERT_EQ(sentTouches.size(), touches.size()) << seen["sent"];
    const auto& scrollStart = sentTouches[lift + 1];
    const auto& scrollLift = sentTouches[lift + 3];
    EXPECT_EQ(scrollLift.second["type"], "release");
    EXPECT_GE(scrollLift.first - scrollStart.first, 119.5);
    EXPECT_LE(scrollLift.first - scrollStart.first, 2000);
    ASSERT_EQ(sentKeys.size(), std::size(wanted));
    for (std::size_t press : {0u, 2u}) {
        SCOPED_TRACE(press);
        EXPECT_EQ(sentKeys[press].second["down"], true);
        EXPECT_EQ(sentKeys[press + 1].second["down"], false);
        EXPECT_GE(sentKeys[press + 1].first - sentKeys[press].first, 24.5);
        EXPECT_LE(sentKeys[press + 1].first - sentKeys[press].first, 2000);
    }
}

TEST_F(StudioBrowserTest, TwoQuickCodecSwitchesLeaveOneOpenStream) {
    showOnPhone(quarteredScreen());
    const json seen = runScenario("codecSwitch");
    ASSERT_TRUE(seen.is_object());
    // Past the reconnection and fallback delays, the two replaced sockets stayed closed.
    EXPECT_EQ(codecs(seen["sockets"]), (std::vector<std::string>{"jpeg", "h264", "jpeg"}));
    EXPECT_EQ(states(seen["sockets"]), (std::vector<int>{closed, closed, open}));
    EXPECT_EQ(seen["consoleErrors"], json::array());
}

TEST_F(StudioBrowserTest, AStreamClosedByTheServerReopensAfterAbout800Milliseconds) {
    showOnPhone(quarteredScreen());
    const json seen = runScenario("reconnect");
    ASSERT_TRUE(seen.is_object());
    ASSERT_TRUE(seen.contains("sockets")) << seen;
    const json& sockets = seen["sockets"];
    ASSERT_EQ(states(sockets), (std::vector<int>{closed, open})) << sockets;
    EXPECT_EQ(codecs(sockets), (std::vector<std::string>{"jpeg", "jpeg"}));
    const double delay = sockets[1]["createdAt"].get<double>() - sockets[0]["closedAt"].get<double>();
    // Not at once, and well before the page would give up; a busy browser's timer runs late.
    EXPECT_GE(delay, 780) << sockets;
    EXPECT_LE(delay, 2000) << sockets;
    bool reconnecting = false;
    for (const auto& text : seen["status"]) reconnecting = reconnecting || text == "RECONNECTING…";
    EXPECT_TRUE(reconnecting) << seen["status"];
    EXPECT_EQ(seen["consoleErrors"], json::array());
}

TEST_F(StudioBrowserTest, H264ModeDrawsDecodedFramesWhereTheBrowserDecodesThem) {
    H264StreamEncoder encoder(api->server->frames(), H264StreamEncoder::Options{.writeLine = [](std::string_view) {}});
    const PixelBuffer screen = quarteredScreen();
    const Feed feed(40ms, [&] { encoder.encode(screen); });
    json options = screenOptions();
    options["watchMs"] = 3000;
    const json seen = runScenario("h264", options);
    ASSERT_TRUE(seen.is_object());
    if (!seen["decodes"].get<bool>()) GTEST_SKIP() << "this Chromium has no H.264 decoder";
    // Decoded pictures came in time: no fallback to JPEG.
    EXPECT_EQ(codecs(seen["sockets"]), std::vector<std::string>{"h264"});
    EXPECT_EQ(states(seen["sockets"]), std::vector<int>{open});
    expectQuarters(seen["pixels"], 24);
    EXPECT_TRUE(seen["status"].get<std::string>().ends_with("FPS (H.264 HW)")) << seen["status"];
    EXPECT_EQ(seen["consoleErrors"], json::array());
}

TEST_F(StudioBrowserTest, H264ModeFallsBackToJPEGWhenNothingDecodesWithinTwoSeconds) {
    showOnPhone(quarteredScreen());
    // Messages arrive, but none holds a picture: the fallback counts pictures, not messages.
    const Feed feed(40ms, [&] { api->server->pushH264Frame(std::string("\x01\x00\x00\x00\x01\x65\x88\x84\x00\x10", 10)); });
    json options = screenOptions();
    options["watchMs"] = 4000;
    const json seen = runScenario("h264", options);
    ASSERT_TRUE(seen.is_object());
    const json& sockets = seen["sockets"];
    ASSERT_EQ(codecs(sockets), (std::vector<std::string>{"h264", "jpeg"})) << sockets;
    EXPECT_EQ(states(sockets), (std::vector<int>{closed, open}));
    const double after = sockets[1]["createdAt"].get<double>() - sockets[0]["createdAt"].get<double>();
    // Not before the two seconds; a busy browser's timer may run late.
    EXPECT_GE(after, 1950) << sockets;
    EXPECT_LE(after, 3500) << sockets;
    // The JPEG stream's first frame is drawn.
    expectQuarters(seen["pixels"], 12);
    EXPECT_EQ(seen["consoleErrors"], json::array());
}

}  // namespace
}  // namespace tessaray::testing
