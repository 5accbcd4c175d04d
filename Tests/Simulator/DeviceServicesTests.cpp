// The device services over real sockets, as the engine's client reaches them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "PhoneModel.h"
#include "SimulatorTestSupport.h"

namespace simtest {
namespace {

using phonesim::DeviceService;

constexpr const char* udid = "00008110-0000000000000001";

// An accepted reply, or one without "ok", gives an empty code, so an expectation of a named code
// fails on it instead of throwing.
std::string errorCode(const Json& reply) {
  return reply.value("ok", true) ? std::string() : reply["error"]["code"].get<std::string>();
}

// The layout the fixture's phone has (180 x 390), to aim taps the way a user would.
phonesim::PhoneModel referencePhone() {
  phonesim::PhoneConfig config;
  // The size must match the fixture's screen, or iconCenter gives points that miss the icons
  // there.
  config.width = 180;
  config.height = 390;
  return phonesim::PhoneModel(config);
}

// Launches through a connection of its own and waits for the app, because the launch is answered
// before the app is in front. A failed assertion leaves only this helper; the calling test goes
// on.
void bringToFront(SimulatorFixture& simulator, const std::string& bundle) {
  ServiceClient apps = simulator.open(DeviceService::appService);
  ASSERT_EQ(apps.request("launchApp", {{"bundleIdentifier", bundle}})["ok"], true);
  Json state = waitForState(simulator.control(), [&](const Json& s) { return s["frontApp"] == bundle; });
  ASSERT_EQ(state["frontApp"], bundle);
}

TEST(DeviceServices, TunnelDiscoveryNamesEveryServicePort) {
  SimulatorFixture simulator({"--tunnel-address", "fd12::7"});
  ServiceClient tunnel = simulator.open(DeviceService::tunnel);
  Json reply = tunnel.request("openTunnel", {{"udid", udid}, {"connectionType", "USB"}, {"autoPair", true}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["peerAddress"], Json::array({"fd12::7", 58783}));
  const Json& services = reply["result"]["services"];
  EXPECT_EQ(services.size(), 5u);
  // Each key must name a known service, and the port beside it must accept a hello for that same
  // service, which fails if two ports are swapped.
  for (auto it = services.begin(); it != services.end(); ++it) {
    SCOPED_TRACE(it.key());
    auto service = phonesim::deviceServiceFromRaw(it.key());
    ASSERT_TRUE(service);
    // Each advertised port answers the hello of the service it names.
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    ASSERT_EQ(usbmuxConnect(socket, 1, it.value().get<std::uint64_t>()), 0u);
    socket.writeAll(frame({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"service", it.key()}}));
    auto hello = readFrame(socket);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["ok"], true);
  }
  // These names are spelled out so that a renamed service fails here even though the loop above
  // would still accept it.
  for (const char* name : {"com.apple.coredevice.displayservice",
                           "com.apple.coredevice.hid.universalhidservice",
                           "com.apple.coredevice.hid.indigo"}) {
    EXPECT_TRUE(services.contains(name)) << name;
  }

  // Three refused requests go over the same connection, and closeTunnel is still answered on it.
  EXPECT_EQ(errorCode(tunnel.request("openTunnel", {{"udid", "someone-else"}, {"connectionType", "USB"}})),
            "unknown_device");
  EXPECT_EQ(errorCode(tunnel.request("openTunnel", {{"udid", udid}, {"connectionType", "Bluetooth"}})),
            "bad_request");
  EXPECT_EQ(errorCode(tunnel.request("teleport")), "unknown_op");

  // The reply has to arrive before the connection closes.
  EXPECT_EQ(tunnel.request("closeTunnel")["ok"], true);
  EXPECT_TRUE(tunnel.socket().peerClosed());
}

TEST(DeviceServices, HelloGuardsEveryConnection) {
  struct Case {
    const char* name;
    Json first;
    const char* code;
  };
  const Case cases[] = {
      {"request before hello", {{"id", 1}, {"op", "touch"}}, "hello_required"},
      {"other protocol", {{"id", 1}, {"op", "hello"}, {"protocol", 2}, {"service", "com.apple.coredevice.hid.indigo"}}, "unsupported_protocol"},
      {"no protocol", {{"id", 1}, {"op", "hello"}, {"service", "com.apple.coredevice.hid.indigo"}}, "unsupported_protocol"},
      {"other service", {{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"service", "tunnel"}}, "wrong_service"},
  };
  SimulatorFixture simulator;
  // Each case needs a connection of its own, because a refused first request ends the connection
  // after the error is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    // All cases reach the indigo port, so "tunnel" in the last one is a known service asked for on
    // the wrong port.
    ASSERT_EQ(usbmuxConnect(socket, 1, phonesim::devicePort(DeviceService::indigo)), 0u);
    socket.writeAll(frame(c.first));
    auto reply = readFrame(socket);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorCode(*reply), c.code);
    EXPECT_TRUE(socket.peerClosed());
  }
}

TEST(DeviceServices, FramingIsBounded) {
  SimulatorFixture simulator;
  // An ASSERT may stand only in a function that returns void, so this lambda, which returns the
  // socket, uses EXPECT.
  auto connected = [&] {
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    EXPECT_EQ(usbmuxConnect(socket, 1, phonesim::devicePort(DeviceService::indigo)), 0u);
    return socket;
  };
  {
    SCOPED_TRACE("zero length");
    RawSocket socket = connected();
    // A frame is a four-byte length, high byte first, and then the body; here the length is 0 and
    // the connection ends.
    socket.writeAll(std::string(4, '\0'));
    EXPECT_TRUE(socket.peerClosed());
  }
  {
    SCOPED_TRACE("longer than 1 MiB");
    RawSocket socket = connected();
    // The bytes make 0x00100001, that is 1,048,577, one more than 1 MiB. The size 4 is given
    // because the text holds zero bytes, where a plain string would end.
    socket.writeAll(std::string("\x00\x10\x00\x01", 4));
    EXPECT_TRUE(socket.peerClosed());
  }
  {
    SCOPED_TRACE("not an object, then a good hello");
    RawSocket socket = connected();
    // Deep nesting included: the parser must neither recurse nor give up the connection.
    const std::string deepArray(1048576, '[');
    // Well-formed JSON this time: 100,000 levels of 5 characters, the 1 and as many closing braces
    // make 600,001 bytes, within the bound. The array above is exactly 1 MiB, the longest body a
    // frame may have.
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) deepObject += "{\"a\":";
    deepObject.push_back('1');
    deepObject.append(100000, '}');
    for (const std::string& body : {std::string("[1,2]"), std::string("{not json"),
                                    std::string("{\"id\":-1,\"op\":\"hello\"}"), deepArray, deepObject}) {
      socket.writeAll(rawFrame(body));
      // A megabyte of nesting takes seconds to refuse in a sanitizer build on a busy machine.
      auto reply = readFrame(socket, std::chrono::milliseconds(60000));
      ASSERT_TRUE(reply);
      // Only the first 40 characters are shown on failure, as two bodies are hundreds of kilobytes
      // long or more.
      EXPECT_EQ(errorCode(*reply), "bad_request") << body.substr(0, 40);
      // The reply's id is null, even for the body that carried -1: an id that is refused is not
      // echoed.
      EXPECT_TRUE((*reply)["id"].is_null());
    }
    // A bad body costs only its own request, unlike a bad length, which ends the connection: after
    // five of them the hello still works.
    socket.writeAll(frame({{"id", 9}, {"op", "hello"}, {"protocol", 1}, {"service", "com.apple.coredevice.hid.indigo"}}));
    auto hello = readFrame(socket);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["ok"], true);
    EXPECT_EQ((*hello)["id"], 9);
  }
}

TEST(DeviceServices, TouchesReachThePhone) {
  SimulatorFixture simulator;
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  const auto notes = referencePhone().iconCenter("com.apple.mobilenotes");
  ASSERT_TRUE(notes);

  // The reply to a touch comes after the phone has taken it, so the state read next must already
  // show the finger.
  ASSERT_EQ(hid.request("touch", {{"phase", "contact"}, {"x", notes->x}, {"y", notes->y}})["ok"], true);
  Json state = simulator.control().state();
  EXPECT_EQ(state["finger"], Json({{"down", true}, {"x", notes->x}, {"y", notes->y}}));
  ASSERT_EQ(hid.request("touch", {{"phase", "release"}, {"x", notes->x}, {"y", notes->y}})["ok"], true);

  // A tap on the icon opens the app after the launch delay.
  state = waitForState(simulator.control(), [](const Json& s) { return s["frontApp"] == "com.apple.mobilenotes"; });
  EXPECT_EQ(state["frontApp"], "com.apple.mobilenotes");
  EXPECT_EQ(state["finger"]["down"], false);
  // Contact and release are counted one each, both by the service and by the phone.
  EXPECT_EQ(state["counters"]["touches"], 2);
  EXPECT_EQ(state["phone"]["counters"]["touches"], 2);

  EXPECT_EQ(errorCode(hid.request("touch", {{"phase", "contact"}, {"x", 1}, {"y", 1}, {"surface", "side"}})),
            "unknown_surface");
  // 65536 is one above the largest 16-bit value, 65535.
  EXPECT_EQ(errorCode(hid.request("touch", {{"phase", "contact"}, {"x", 65536}, {"y", 1}})), "bad_request");
  EXPECT_EQ(errorCode(hid.request("touch", {{"phase", "hover"}, {"x", 1}, {"y", 1}})), "bad_request");
  EXPECT_EQ(errorCode(hid.request("button", {{"page", 12}, {"usage", 64}, {"down", true}})), "unknown_op");
  // The refused touches above must not have been counted.
  EXPECT_EQ(simulator.control().state()["counters"]["touches"], 2);
}

// Types the keys marked q on a US keyboard, then a, each pressed and released.
void typeQA(ServiceClient& hid, std::int64_t serviceId) {
  // Each list is the whole set of keys held at that moment, so a key missing from the next list is
  // released and {} lets go of everything.
  for (const std::vector<int>& usages : std::vector<std::vector<int>>{{0x14}, {}, {0x04}, {}}) {
    ASSERT_EQ(hid.request("keyboardReport", {{"serviceId", serviceId}, {"usages", usages}})["ok"], true);
  }
}

// The id is valid only on the connection that created it, so reports must go through the same
// client.
std::int64_t keyboardService(ServiceClient& hid) {
  Json created = hid.request("createKeyboardService");
  EXPECT_EQ(created["ok"], true) << created.dump();
  return created["result"].value("serviceId", std::int64_t{0});
}

// Writes beside the file and renames, so the simulator, which may read it at any moment, finds the
// old content or the new one and never half of it. The inner block closes the stream, and so
// writes it out, before the rename.
void writeFile(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << content;
  }
  std::filesystem::rename(temporary, path);
}

TEST(DeviceServices, TheLayoutFollowsTheLayoutFileAndTheControlSocket) {
  TempDir files;
  const std::string layoutFile = files.path("phone-layout");
  // Absent at the start: the command line's layout holds.
  SimulatorFixture simulator({"--keyboard", "de", "--keyboard-file", layoutFile});
  EXPECT_EQ(simulator.control().state()["keyboard"], "de");
  bringToFront(simulator, "com.apple.mobilenotes");
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  const std::int64_t serviceId = keyboardService(hid);

  struct Step {
    const char* content;  // written to the file; nullptr: the control operation below
    const char* layout;   // in force afterwards
    const char* typed;    // what q and a type then
  };
  // Trace of the first step: under "fr" the key marked q types a and the key marked a types q, so
  // "aq" is added. "physical" is taken from the file and gives "us", but the control operation
  // refuses it at the end.
  const Step steps[] = {
      {"fr\n", "fr", "aq"},
      {"physical\n", "us", "qa"},
      // A file that names no layout leaves the layout as it was.
      {"dvorak\n", "us", "qa"},
      {"de", "de", "qa"},
      {nullptr, "fr", "aq"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.content ? step.content : "control");
    if (step.content) {
      writeFile(layoutFile, step.content);
    } else {
      EXPECT_EQ(simulator.control().call({{"op", "keyboard"}, {"layout", "fr"}}),
                Json({{"ok", true}, {"keyboard", "fr"}}));
    }
    // The typed text grows over all steps, so each step compares against what was there before it.
    const std::string before = simulator.control().state()["typedText"];
    const std::string_view content = step.content ? step.content : "";
    // The file is read a few times a second; a bad one is logged when read.
    waitForState(simulator.control(), [&](const Json& state) {
      // An unknown layout changes nothing in the state, so its logged error is the sign that the
      // file has been read; waiting for the layout would succeed at once.
      if (content.starts_with("dvorak")) {
        const Json events = simulator.control().call({{"op", "events"}})["events"];
        return std::any_of(events.begin(), events.end(), [](const Json& e) { return e["kind"] == "keyboard" && e.contains("error"); });
      }
      return state["keyboard"] == step.layout;
    });
    EXPECT_EQ(simulator.control().state()["keyboard"], step.layout);
    typeQA(hid, serviceId);
    EXPECT_EQ(simulator.control().state()["typedText"], before + step.typed);
  }
  EXPECT_EQ(simulator.control().call({{"op", "keyboard"}, {"layout", "physical"}})["ok"], false);
}

TEST(DeviceServices, CommandVWithoutAClipboardPastesNothingAndTheKeysAfterItStillType) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--clipboard-display", ":987"}}) {
    SCOPED_TRACE(arguments.empty() ? "no display" : "a display that is not there");
    SimulatorFixture simulator(arguments);
    bringToFront(simulator, "com.apple.mobilenotes");
    ServiceClient hid = simulator.open(DeviceService::universalHid);
    const std::int64_t serviceId = keyboardService(hid);
    // 227 is the left Command key and 25 the V key: Command down, V down with it, V up, Command
    // up. Command must be released here, or q and a would be pressed while it is held.
    for (const std::vector<int>& usages : std::vector<std::vector<int>>{{227}, {227, 25}, {227}, {}}) {
      ASSERT_EQ(hid.request("keyboardReport", {{"serviceId", serviceId}, {"usages", usages}})["ok"], true);
    }
    typeQA(hid, serviceId);
    const Json state = simulator.control().state();
    EXPECT_EQ(state["typedText"], "qa");
    EXPECT_EQ(state["phone"]["counters"]["pastes"], 0);
    const Json events = simulator.control().call({{"op", "events"}})["events"];
    // A paste that fails is still logged, with an error, whether no display was set or none could
    // be reached.
    const auto read = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["kind"] == "clipboard.read"; });
    ASSERT_NE(read, events.end());
    EXPECT_TRUE(read->contains("error")) << read->dump();
  }
}

TEST(DeviceServices, APasteFromADisplayThatNeverAnswersLeavesThePhoneAnswering) {
  // Declared before the simulator so that the display outlives it.
  SilentDisplay silent;
  SimulatorFixture simulator({"--clipboard-display", silent.display()});
  bringToFront(simulator, "com.apple.mobilenotes");
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  const std::int64_t serviceId = keyboardService(hid);
  // Command goes down in a report of its own, before the paste; the two reports after the paste
  // leave it held alone and then let it go.
  ASSERT_EQ(hid.request("keyboardReport", {{"serviceId", serviceId}, {"usages", {227}}})["ok"], true);
  // Command-V's reply waits its whole second for the display; the control socket meanwhile
  // answers as ever.
  const int answers = controlAnswersDuringAPaste(hid, serviceId, simulator.control());
  EXPECT_GE(answers, 3) << "the control socket waited for the paste";
  for (const std::vector<int>& usages : std::vector<std::vector<int>>{{227}, {}}) {
    ASSERT_EQ(hid.request("keyboardReport", {{"serviceId", serviceId}, {"usages", usages}})["ok"], true);
  }
  typeQA(hid, serviceId);
  EXPECT_EQ(simulator.control().state()["typedText"], "qa");
  const Json events = simulator.control().call({{"op", "events"}})["events"];
  const auto read = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["kind"] == "clipboard.read"; });
  ASSERT_NE(read, events.end());
  // A missing error reads as an empty text, which fails the check and prints the event instead of
  // throwing.
  EXPECT_NE(read->value("error", std::string()).find("did not answer"), std::string::npos) << read->dump();
}

TEST(DeviceServices, KeyboardReportsTypeWithThePhonesLayout) {
  struct Case {
    const char* layout;
    std::vector<std::vector<int>> reports;
    const char* text;
  };
  // 0x14, 0x1C and 0x04 are the keys marked q, y and a on a US keyboard.
  const std::vector<std::vector<int>> keys = {{0x14}, {}, {0x1C}, {}, {0x04}, {}, {225, 0x04}, {225}, {}};
  // Traced for "fr": the four presses are q, y, a and a with Shift (225), which type a, y, q and
  // Q. The report {225} after the last press only releases the letter and types nothing.
  const Case cases[] = {
      {"us", keys, "qyaA"},
      {"fr", keys, "ayqQ"},
      {"de", keys, "qzaA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // A fresh simulator for each layout starts with no typed text and a count of 0, so the nine
    // reports can be compared exactly.
    SimulatorFixture simulator({"--keyboard", c.layout});
    bringToFront(simulator, "com.apple.mobilenotes");
    ServiceClient hid = simulator.open(DeviceService::universalHid);
    Json created = hid.request("createKeyboardService");
    ASSERT_EQ(created["ok"], true) << created.dump();
    const auto serviceId = created["result"]["serviceId"].get<std::int64_t>();
    for (const auto& usages : c.reports) {
      Json reply = hid.request("keyboardReport", {{"serviceId", serviceId}, {"usages", usages}});
      ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
    Json state = simulator.control().state();
    EXPECT_EQ(state["typedText"], c.text);
    EXPECT_EQ(state["heldUsages"], Json::array());
    EXPECT_EQ(state["counters"]["keyboardReports"], c.reports.size());
  }
}

TEST(DeviceServices, KeyboardReportsNeedTheirOwnServiceAndSaneUsages) {
  SimulatorFixture simulator;
  ServiceClient first = simulator.open(DeviceService::universalHid);
  ServiceClient second = simulator.open(DeviceService::universalHid);
  const auto id = first.request("createKeyboardService")["result"]["serviceId"].get<std::int64_t>();

  // The id is real but belongs to the other connection.
  EXPECT_EQ(errorCode(second.request("keyboardReport", {{"serviceId", id}, {"usages", Json::array()}})),
            "unknown_service");
  EXPECT_EQ(errorCode(first.request("keyboardReport", {{"serviceId", id + 100}, {"usages", Json::array()}})),
            "unknown_service");
  // 300 is above 255, the largest value of one byte, and one bad usage refuses the whole report,
  // the valid 4 included.
  EXPECT_EQ(errorCode(first.request("keyboardReport", {{"serviceId", id}, {"usages", {4, 300}}})), "bad_request");
  // 33 usages are too many even though each one is valid.
  EXPECT_EQ(errorCode(first.request("keyboardReport", {{"serviceId", id}, {"usages", std::vector<int>(33, 4)}})),
            "bad_request");
  // Leaving the list out is an error, unlike sending an empty one, which releases all keys.
  EXPECT_EQ(errorCode(first.request("keyboardReport", {{"serviceId", id}})), "bad_request");
  // A held key is reported sorted and once.
  ASSERT_EQ(first.request("keyboardReport", {{"serviceId", id}, {"usages", {225, 5, 5}}})["ok"], true);
  EXPECT_EQ(simulator.control().state()["heldUsages"], Json::array({5, 225}));
}

TEST(DeviceServices, ButtonsDriveTheHardware) {
  SimulatorFixture simulator;
  ServiceClient indigo = simulator.open(DeviceService::indigo);
  // A press is two requests, down and up, so the three presses below count as 6 buttons. The
  // screen must change once per press: it goes off with the first and on with the second.
  auto press = [&](int usage) {
    for (bool down : {true, false}) {
      Json reply = indigo.request("button", {{"page", 12}, {"usage", usage}, {"down", down}});
      ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
  };
  press(48);  // lock
  EXPECT_EQ(simulator.control().state()["screenOn"], false);
  press(48);
  EXPECT_EQ(simulator.control().state()["screenOn"], true);
  press(233);  // volume up
  Json state = simulator.control().state();
  EXPECT_EQ(state["phone"]["volume"], 9);
  EXPECT_EQ(state["phone"]["volumeIndicatorVisible"], true);
  EXPECT_EQ(state["counters"]["buttons"], 6);

  // Without "down" the request is neither a press nor a release and is refused.
  EXPECT_EQ(errorCode(indigo.request("button", {{"page", 12}, {"usage", 64}})), "bad_request");
  EXPECT_EQ(errorCode(indigo.request("touch", {{"phase", "contact"}, {"x", 1}, {"y", 1}})), "unknown_op");
}

TEST(DeviceServices, AppListAndLaunch) {
  SimulatorFixture simulator;
  ServiceClient apps = simulator.open(DeviceService::appService);
  const Json everything = {{"includeAppClips", false}, {"includeRemovableApps", true},
                           {"includeHiddenApps", false}, {"includeInternalApps", false},
                           {"includeDefaultApps", true}};
  Json listed = apps.request("listApps", everything);
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const Json& records = listed["result"]["apps"];
  EXPECT_GE(records.size(), 8u);
  bool safari = false;
  for (const Json& record : records) {
    EXPECT_TRUE(record["name"].is_string());
    EXPECT_TRUE(record["bundleIdentifier"].is_string());
    EXPECT_NE(record["bundleIdentifier"], "com.apple.springboard");
    safari = safari || record["bundleIdentifier"] == "com.apple.mobilesafari";
  }
  EXPECT_TRUE(safari);

  Json removableOnly = everything;
  removableOnly["includeDefaultApps"] = false;
  // The reply is kept in a variable because a loop over a part of a temporary reply would run on a
  // destroyed object.
  const Json removable = apps.request("listApps", removableOnly);
  for (const Json& record : removable["result"]["apps"]) {
    EXPECT_EQ(record["isRemovable"], true) << record.dump();
  }
  EXPECT_EQ(apps.request("listApps", {{"includeDefaultApps", "yes"}})["error"]["code"], "bad_request");

  Json launched = apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilesafari"},
                                             {"terminateExisting", false}, {"startSuspended", false}});
  ASSERT_EQ(launched["ok"], true) << launched.dump();
  const Json pid = launched["result"]["process"]["processIdentifier"];
  ASSERT_TRUE(pid.is_number_integer());
  EXPECT_GT(pid.get<int>(), 0);
  // Without terminateExisting a running app is kept, so the second launch has to report the same
  // process.
  Json again = apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilesafari"}});
  EXPECT_EQ(again["result"]["process"]["processIdentifier"], pid);
  EXPECT_EQ(waitForState(simulator.control(), [](const Json& s) {
              return s["frontApp"] == "com.apple.mobilesafari";
            })["frontApp"],
            "com.apple.mobilesafari");

  EXPECT_EQ(errorCode(apps.request("launchApp", {{"bundleIdentifier", "com.example.absent"}})),
            "app_not_installed");
  EXPECT_EQ(errorCode(apps.request("launchApp", {{"bundleIdentifier", ""}})), "bad_request");
}

TEST(DeviceServices, AppStateEventsFollowTheFrontApp) {
  SimulatorFixture simulator;
  ServiceClient events = simulator.open(DeviceService::instruments);
  ServiceClient second = simulator.open(DeviceService::instruments);
  ASSERT_EQ(events.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);
  ASSERT_EQ(second.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);

  // Switching the notifications on sends the current front app at once, before anything changes;
  // both streams must take this event so that the next ones read are about the launch.
  auto first = events.nextEvent();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["event"], "applicationStateChanged");
  EXPECT_EQ((*first)["data"]["bundleIdentifier"], "com.apple.springboard");
  EXPECT_EQ((*first)["data"]["state_description"], "Foreground Running");
  EXPECT_EQ((*first)["data"]["state"], 8);
  ASSERT_TRUE(second.nextEvent());

  ServiceClient apps = simulator.open(DeviceService::appService);
  ASSERT_EQ(apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilesafari"}})["ok"], true);
  // One launch makes two events on each stream, in this order: springboard goes to the background
  // with state 4, then Safari comes to the front with state 8.
  for (ServiceClient* client : {&events, &second}) {
    auto left = client->nextEvent();
    auto came = client->nextEvent();
    ASSERT_TRUE(left && came);
    EXPECT_EQ((*left)["data"]["bundleIdentifier"], "com.apple.springboard");
    EXPECT_EQ((*left)["data"]["state_description"], "Background Running");
    EXPECT_EQ((*left)["data"]["state"], 4);
    const Json& data = (*came)["data"];
    EXPECT_EQ(data["bundleIdentifier"], "com.apple.mobilesafari");
    EXPECT_EQ(data["displayID"], "com.apple.mobilesafari");
    EXPECT_EQ(data["appName"], "Safari");
    EXPECT_EQ(data["state_description"], "Foreground Running");
    EXPECT_EQ(data["state"], 8);
    EXPECT_TRUE(data["pid"].is_number_integer());
    EXPECT_GE(data["timestampNs"].get<std::uint64_t>(), (*left)["data"]["timestampNs"].get<std::uint64_t>());
  }

  // Switched off, the stream stays quiet while the other one hears the change.
  ASSERT_EQ(events.request("setApplicationStateNotifications", {{"enabled", false}})["ok"], true);
  ASSERT_EQ(apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilenotes"}})["ok"], true);
  // Taking both events of the change here shows that it has happened; only then does silence on
  // the other stream mean that it was switched off.
  ASSERT_TRUE(second.nextEvent());
  ASSERT_TRUE(second.nextEvent());
  EXPECT_FALSE(events.nextEvent(300ms));
}

TEST(DeviceServices, AStreamThatOverflowsLeavesTheOthersWhole) {
  SimulatorFixture simulator({}, leapingClock());
  ServiceClient deaf = simulator.open(DeviceService::instruments);  // never reads
  ServiceClient listener = simulator.open(DeviceService::instruments);
  ASSERT_EQ(deaf.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);
  ASSERT_EQ(listener.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);

  // Enough changes of the front app to pile up more unread output than a connection may hold.
  std::vector<Json> heard;
  // Takes every event that comes and stops when none arrives for the given time; 0 ms takes just
  // what is already there.
  auto listen = [&](std::chrono::milliseconds quiet) {
    while (listener.socket().readable(quiet)) {
      auto event = listener.nextEvent();
      if (!event) break;
      heard.push_back((*event)["data"]);
    }
  };
  ServiceClient apps = simulator.open(DeviceService::appService);
  // The callback empties the listener's stream, which would otherwise pile up like the deaf one,
  // and reports whether both streams are still connected.
  alternateLaunches(apps, 200, 500, [&] {
    listen(0ms);
    return simulator.control().state()["connections"]["com.apple.instruments.dtservicehub"] == 2;
  });
  EXPECT_EQ(simulator.control().state()["connections"]["com.apple.instruments.dtservicehub"], 1);
  EXPECT_TRUE(deaf.socket().peerClosed());
  listen(200ms);

  // The other stream heard every change: each app that came to the front is the next to leave.
  ASSERT_GT(heard.size(), 2u);
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    const bool foreground = heard[i]["state"] == 8;
    // For example, state 8 for Safari must be followed by state 4 for Safari; after a 4 the next
    // must be an 8, of any app. A single lost event breaks the pattern.
    if (heard[i + 1]["state"] == (foreground ? 4 : 8) &&
        (!foreground || heard[i + 1]["bundleIdentifier"] == heard[i]["bundleIdentifier"])) {
      continue;
    }
    ADD_FAILURE() << "event " << i + 1 << " breaks the sequence: " << heard[i].dump() << " then "
                  << heard[i + 1].dump();
    break;
  }
}

TEST(DeviceServices, DisplayStreamAnswersItsConfiguration) {
  SimulatorFixture simulator;
  ServiceClient display = simulator.open(DeviceService::display);
  const Json start = {{"receiverAddress", "127.0.0.1"}, {"receiverPort", 40000},
                      {"senderAddress", "127.0.0.1"},   {"displayId", 1},
                      {"sessionId", "5C2F1E3A"},        {"rtcpFeedback", true},
                      {"longTermReferences", false}};
  Json reply = display.request("startStream", start);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const Json& config = reply["result"]["connection"]["streamConfig"];
  EXPECT_EQ(config["CustomWidth"], 180);
  EXPECT_EQ(config["CustomHeight"], 390);
  EXPECT_GT(config["RemoteSSRC"].get<std::uint64_t>(), 0u);
  EXPECT_GT(config["LocalSSRC"].get<std::uint64_t>(), 0u);
  const auto sourcePort = config["SourcePort"].get<std::uint16_t>();
  EXPECT_GT(sourcePort, 0);

  // RTCP sent to the source port arrives at the phone's end.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sourcePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An RTCP header gives its length in 32-bit words less one: the 1 here means 2 words, the 8
  // bytes sent. 206 is the type for payload-specific feedback.
  const char packet[8] = {char(0x80), char(206), 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(::sendto(udp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
  ::close(udp);
  // The packet travels over UDP with no reply, so the counter is awaited.
  EXPECT_EQ(waitForState(simulator.control(), [](const Json& s) {
              return s["counters"]["rtcpPackets"] == 1;
            })["counters"]["rtcpPackets"],
            1);

  // A second start is refused while the stream runs; after stopStream the same connection may
  // start again.
  EXPECT_EQ(errorCode(display.request("startStream", start)), "stream_already_started");
  ASSERT_EQ(display.request("stopStream")["ok"], true);
  EXPECT_EQ(display.request("startStream", start)["ok"], true);

  Json remote = start;
  remote["receiverAddress"] = "192.0.2.1";
  // The first connection has a stream running again, which refuses a start by itself, so these two
  // cases use a new connection to get their own error.
  ServiceClient other = simulator.open(DeviceService::display);
  EXPECT_EQ(errorCode(other.request("startStream", remote)), "bad_request");
  Json secondDisplay = start;
  secondDisplay["displayId"] = 2;
  EXPECT_EQ(errorCode(other.request("startStream", secondDisplay)), "bad_request");
}

}  // namespace
}  // namespace simtest
