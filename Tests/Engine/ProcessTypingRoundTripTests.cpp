// Typing through the real road (ctest label integration): every character the engine's
// keyboard map types on the phone's US layout, sent as key commands through the control API and
// through the input socket, arrives in the simulator's typed text unchanged; every hardware
// button reaches its HID log, pressed and released.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "../DeviceServices/test_support.h"
#include "EngineTestSupport.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"
#include "keyboard_map.h"
#include "simulator_backend.h"
#include "us_keyboard.h"

namespace tessaray_engine {
namespace {
namespace process_typing_round_trip_tests {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::httpExchange;
using testing::replyBytes;
using testing::request;

// Runs a phone simulator and an engine as separate processes, feeds the engine input over HTTP and
// then over a Unix socket, and reads back from the simulator what came out. The fixture starts the
// simulator first because the engine is given its usbmux socket, then learns the engine's port
// from its log. Each test finishes its HTTP half before writing to the socket, so the expected
// result is one fixed sequence: the HTTP input, then the same input again. Arrival is
// asynchronous, so results are polled against ten-second deadlines.
constexpr const char* phoneUdid = "00008110-0000000000000001";
constexpr const char* notes = "com.apple.mobilenotes";

// The characters that type themselves: the US table's glyphs, less those that edit (backspace,
// delete), cancel (escape) or stand for another (a carriage return types a line feed).
std::vector<std::string> typableCharacters() {
  std::vector<std::string> characters;
  for (const device_services::UsKey& key : device_services::usKeyboardTable()) {
    const std::string glyph(key.glyph);
    if (glyph == "\b" || glyph == "\x7f" || glyph == "\x1b" || glyph == "\r") continue;
    characters.push_back(glyph);
  }
  return characters;
}

// Builds one key message: type byte 5, the down flag, three zero bytes, the character's length in
// one byte, then the character. Pressing "a" gives 05 01 00 00 00 01 61. The brace list keeps the
// zero bytes, which a C string literal would end at.
std::string keyFrame(bool down, const std::string& character) {
  std::string frame{'\x05', static_cast<char>(down ? 1 : 0), '\x00', '\x00', '\x00',
                    static_cast<char>(character.size())};
  return frame + character;
}

// Type byte 2, the name's length in one byte, the name, then 1 for press or 0 for release. Frames
// carry their own length, so several can be joined in one send.
std::string buttonFrame(std::string_view name, bool press) {
  return std::string{'\x02', static_cast<char>(name.size())} + std::string(name) + static_cast<char>(press ? 1 : 0);
}

class ProcessTypingRoundTrip : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests may use the
  // simulator, engine and port unchecked.
  void SetUp() override {
    if (tessaray::testing::tessarayEnginePath().empty() || tessaray::testing::phoneSimulatorPath().empty()) {
      GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
    }
    simulator.emplace(std::vector<std::string>{"--keyboard", "us"});
    engine.emplace(tessaray::testing::tessarayEnginePath(),
                   std::vector<std::string>{"--udid", phoneUdid, "--http-port", "0"},
                   std::map<std::string, std::string>{{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator->usbmuxSocket()},
                                                      {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                                                      {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                                                      {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                                                      {"TESSARAY_RSD_PATH", folder.file("rsd.json")}});
    // Port 0 lets the system choose a free port, so the number has to come from the log line: the
    // digits after its last colon.
    const std::optional<std::string> line = engine->waitForLine("INFO control http://127.0.0.1:");
    ASSERT_TRUE(line) << engine->output();
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }

  json state() { return simulator->control({{"op", "state"}})["state"]; }

  // Brings the app with the text field to the front, through the phone's own app service.
  void openNotes() {
    asio::io_context io;
    device_services::SimulatorDeviceServices phone(io.get_executor(), simulator->usbmuxSocket());
    const device_services::TunnelRequest tunnelRequest{phoneUdid, device_services::ConnectionType::usb, true};
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that stays in place while the task runs.
    auto launch = [&]() -> asio::awaitable<void> {
      auto tunnel = co_await phone.openTunnel(tunnelRequest);
      auto apps = co_await tunnel->connectAppService();
      co_await apps->launchApp(notes, device_services::LaunchOptions{});
      co_await apps->close();
      co_await tunnel->close();
    };
    device_services::testing::runTask(io, launch());
    // The launch call returning does not prove that the app is in front, so the simulator's own
    // state is polled before anything is typed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state()["frontApp"] != notes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(state()["frontApp"], notes);
  }

  // Waits until the typed text has reached the expected length.
  std::string typedText(std::size_t length) {
    // Length is counted in bytes. On timeout the text so far is returned, so the caller's
    // comparison shows what is missing. Text longer than asked for also ends the wait and is
    // returned whole.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while ((text = state()["typedText"].get<std::string>()).size() < length &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  std::string post(std::string_view path, const json& body) {
    return httpExchange(port, request("POST", path, body.dump(), port));
  }

  // Members are destroyed in reverse order: the engine goes before the simulator it talks to, and
  // the folder holding its sockets goes last.
  tessaray::testing::TempDir folder;
  std::optional<tessaray::testing::SimulatorProcess> simulator;
  std::optional<tessaray::testing::EngineProcess> engine;
  std::uint16_t port = 0;
};

TEST_F(ProcessTypingRoundTrip, EveryTypableCharacterArrivesUnchangedByBothRoads) {
  openNotes();
  const std::vector<std::string> characters = typableCharacters();
  std::string expected;
  for (const std::string& character : characters) expected += character;
  ASSERT_EQ(characters.size(), 97u);  // printable ASCII, line feed and tab

  const std::string ok = replyBytes(200, R"({"ok": true})");
  // Usage 0 accompanies each character, so the text in "char" is what tells one request from
  // another. Each press is followed by its release before the next character starts.
  for (const std::string& character : characters) {
    ASSERT_EQ(post("/key", {{"down", true}, {"usage", 0}, {"char", character}, {"mods", 0}}), ok);
    ASSERT_EQ(post("/key", {{"down", false}, {"usage", 0}, {"char", character}, {"mods", 0}}), ok);
  }
  // Waiting for the whole first copy keeps the socket's characters from mixing with it.
  EXPECT_EQ(typedText(expected.size()), expected);

  // In batches that fit a connection's job queue (64 by default), as a typist's frames do.
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  std::size_t sent = 0;
  // Sixteen characters make 32 frames, half the default queue. The 97 characters take seven
  // batches, the last holding a single one, and each waits until the previous one has been typed.
  while (sent < characters.size()) {
    const std::size_t batchEnd = std::min(characters.size(), sent + 16);
    std::string frames;
    std::size_t length = expected.size();
    // The loop starts at 0 because the awaited length covers the HTTP copy and all socket
    // characters so far, while frames are built only from the current batch. The first batch waits
    // for 97 + 16 = 113 bytes, the last for 194.
    for (std::size_t i = 0; i < batchEnd; ++i) {
      if (i >= sent) frames += keyFrame(true, characters[i]) + keyFrame(false, characters[i]);
      length += characters[i].size();
    }
    input.send(frames);
    sent = batchEnd;
    ASSERT_EQ(typedText(length).size(), length) << engine->output();
  }
  // The batches checked only lengths; this compares the content of both copies.
  EXPECT_EQ(typedText(2 * expected.size()), expected + expected) << engine->output();
  // No key may stay held once each press has had its release.
  EXPECT_EQ(state()["heldUsages"], json::array());
}

TEST_F(ProcessTypingRoundTrip, EveryButtonReachesThePhonePressedAndReleased) {
  // Taking the log position before the first press leaves out events logged earlier.
  std::uint64_t since = simulator->control({{"op", "events"}})["next"].get<std::uint64_t>();
  const auto buttons = keyboard_map::BUTTONS;
  const std::string ok = replyBytes(200, R"({"ok": true})");
  for (const keyboard_map::ButtonUsage& button : buttons) {
    ASSERT_EQ(post("/button", {{"name", button.name}, {"state", "press"}}), ok);
    ASSERT_EQ(post("/button", {{"name", button.name}, {"state", "release"}}), ok);
  }
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  for (const keyboard_map::ButtonUsage& button : buttons) {
    input.send(buttonFrame(button.name, true) + buttonFrame(button.name, false));
  }

  // The log must match in order as well as content: six buttons, pressed and released, over two
  // roads give 24 entries.
  std::vector<std::tuple<int, int, bool>> expected;
  for (int road = 0; road < 2; ++road) {
    for (const keyboard_map::ButtonUsage& button : buttons) {
      expected.emplace_back(button.page, button.usage, true);
      expected.emplace_back(button.page, button.usage, false);
    }
  }
  std::vector<std::tuple<int, int, bool>> logged;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each reply moves the position forward, so an event is counted once however many polls it
  // takes. Events of other kinds are passed over.
  while (logged.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    const json reply = simulator->control({{"op", "events"}, {"since", since}});
    since = reply["next"].get<std::uint64_t>();
    for (const json& event : reply["events"]) {
      if (event["kind"] == "hid.button") logged.emplace_back(event["page"], event["usage"], event["down"]);
    }
    if (logged.size() < expected.size()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(buttons.size(), 6u);
}

}  // namespace process_typing_round_trip_tests
}  // namespace
}  // namespace tessaray_engine
