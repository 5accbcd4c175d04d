// The real PhoneSimulator program: start, serve, and end by each of its ways, leaving nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SimulatorTestSupport.h"
#include "TestSupport/ProcessEnd.h"
#include "TestSupport/ThreadPlacement.h"
#include "VideoTestSupport.h"

// Starts the simulator program as a child process, drives it over its Unix sockets, and judges it
// by exit status, standard error, resident memory and what it leaves on disk. A test names socket
// paths inside its own folder, waits until one accepts a connection, then talks to the phone
// through the usbmuxd socket and observes it through the control socket. The folder is declared
// before the process that uses it, so the process is ended first, while its error file still
// exists to be read.
extern char** environ;

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// One PhoneSimulator process with its standard error in a file; ended if a test forgets it.
class SimulatorProcess {
 public:
  // Returns once the child is spawned, not once it serves, so a test that needs a socket calls
  // waitForSocket first. If the spawn fails the constructor throws and the destructor never runs,
  // so no signal goes to a pid of -1, which kill would take as every process it may reach.
  SimulatorProcess(const TempDir& dir, std::vector<std::string> arguments,
                   std::vector<std::string> environment = {})
      : errorPath_(dir.path("stderr.txt")) {
    std::vector<std::string> argv = {PHONE_SIMULATOR_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // The pointers lead into the strings of argv, so that vector must be complete before this
    // loop: a later push_back could move the strings and leave the pointers dangling.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // An explicit environment: the parent's, less any usbmuxd override, with the test's
    // "NAME=value" entries in place of the parent's and its bare "NAME" entries removed.
    environment.emplace_back("USBMUXD_SOCKET_ADDRESS");
    // An entry with no '=' is its own name, because find then gives npos and substr takes
    // everything: "TMPDIR=/x" gives TMPDIR, and a bare "XDG_RUNTIME_DIR" gives itself.
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const bool replaced = std::any_of(environment.begin(), environment.end(),
                                        [&](const std::string& own) { return nameOf(own) == nameOf(*e); });
      if (!replaced) env.emplace_back(*e);
    }
    // Bare entries have done their work above and are not passed on. A test's own
    // USBMUXD_SOCKET_ADDRESS value still gets through, since the bare one added to the list
    // removes only the parent's.
    for (const std::string& own : environment) {
      if (own.find('=') != std::string::npos) env.push_back(own);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is emptied at each start, so processes that share a folder must follow one another,
    // and the text of one must be read before the next starts.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int error = posix_spawn(&pid_, PHONE_SIMULATOR_PATH, &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("posix_spawn failed");
  }

  // A process the test did not wait for is ended with SIGTERM and must end with 0; whatever its
  // end, its standard error must hold no sanitizer's report.
  ~SimulatorProcess() {
    // Stays empty when the test took the status itself, since that may rightly be nonzero, like
    // the 2 of a refused argument, and when the process had to be killed, which has already been
    // reported.
    std::optional<int> expected;
    if (!status_) {
      const tessaray::testing::ProcessEnd end = tessaray::testing::endProcess(pid_);
      status_ = end.status;
      if (end.killed) ADD_FAILURE() << "PhoneSimulator did not end on SIGTERM";
      else expected = 0;
    }
    tessaray::testing::expectCleanEnd("PhoneSimulator", errors(), status_, expected);
  }

  // The exit status, or nullopt if it is still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10000ms) {
    // The status is kept because a child can be reaped only once; later calls, and the destructor,
    // go by the stored value.
    if (!status_) status_ = tessaray::testing::waitForExit(pid_, timeout);
    return status_;
  }

  // Only for a process whose end has not been collected: after that the pid may belong to another.
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // Resident memory in KiB, from /proc.
  std::size_t residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      // The label is six characters, and stoul skips the blanks after it and stops at the unit, so
      // "VmRSS:   51234 kB" gives 51234.
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

  std::string errors() const {
    std::ifstream file(errorPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string errorPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Tries to connect about every 20 ms for up to ten seconds, and gives up as soon as the process
// has ended, so a refused start fails quickly. The probing connection is a temporary and closes
// immediately, so the simulator sees one client come and go before the test's own.
bool waitForSocket(const std::string& path, SimulatorProcess& process) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    try {
      RawSocket::connect(path);
      return true;
    } catch (const std::exception&) {
      if (process.wait(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

// The usbmuxd path is given by the environment variable alone, with no --usbmuxd-socket, so the
// connections to mux below prove that the override was taken.
TEST(SimulatorProcess, ServesThroughTheUsbmuxdOverrideAndQuits) {
  TempDir dir;
  const std::string mux = dir.path("mux");
  const std::string control = dir.path("control");
  SimulatorProcess process(dir, {"--control-socket", control, "--max-seconds", "30", "--width", "120", "--height", "260"},
                           {"USBMUXD_SOCKET_ADDRESS=UNIX:" + mux});
  ASSERT_TRUE(waitForSocket(control, process)) << process.errors();

  RawSocket socket = RawSocket::connect(mux);
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml), 1));
  auto reply = readUsbmux(socket);
  ASSERT_TRUE(reply);
  EXPECT_EQ(plist_array_get_size(dictItem(reply->plist.root, "DeviceList")), 2u);

  ServiceClient hid = ServiceClient::open(mux, phonesim::DeviceService::indigo);
  EXPECT_EQ(hid.request("button", {{"page", 12}, {"usage", 48}, {"down", true}})["ok"], true);
  ControlClient controlClient(control);
  EXPECT_EQ(controlClient.state()["screenOn"], false);
  const std::string png = dir.path("frame.png");
  EXPECT_EQ(controlClient.call({{"op", "render"}, {"path", png}})["width"], 120);

  EXPECT_EQ(controlClient.call({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(process.wait(), 0) << process.errors();
  EXPECT_FALSE(std::filesystem::exists(mux));
  EXPECT_FALSE(std::filesystem::exists(control));
  EXPECT_TRUE(std::filesystem::exists(png));
}

// A paste from a display that accepts and never answers: the program's phone goes on answering
// while the read waits out its second, and the keys after it still type.
TEST(SimulatorProcess, APasteFromADisplayThatNeverAnswersLeavesTheProgramAnswering) {
  TempDir dir;
  SilentDisplay silent;
  const std::string mux = dir.path("mux");
  const std::string control = dir.path("control");
  SimulatorProcess process(dir, {"--control-socket", control, "--max-seconds", "60", "--clipboard-display", silent.display()},
                           {"USBMUXD_SOCKET_ADDRESS=UNIX:" + mux});
  ASSERT_TRUE(waitForSocket(control, process)) << process.errors();
  ControlClient controlClient(control);
  ServiceClient apps = ServiceClient::open(mux, phonesim::DeviceService::appService);
  ASSERT_EQ(apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilenotes"}})["ok"], true);
  // A reply to launchApp does not show that the app is in front yet, so the test waits for the
  // state to say so before it types.
  ASSERT_EQ(waitForState(controlClient, [](const Json& s) { return s["frontApp"] == "com.apple.mobilenotes"; })["frontApp"],
            "com.apple.mobilenotes");
  ServiceClient hid = ServiceClient::open(mux, phonesim::DeviceService::universalHid);
  const std::int64_t keyboard = hid.request("createKeyboardService")["result"].value("serviceId", std::int64_t{0});
  // Usage 227 stays down from here, as controlAnswersDuringAPaste expects the command key to be
  // held already.
  ASSERT_EQ(hid.request("keyboardReport", {{"serviceId", keyboard}, {"usages", {227}}})["ok"], true);
  const int answers = controlAnswersDuringAPaste(hid, keyboard, controlClient);
  EXPECT_GE(answers, 3) << "the control socket waited for the paste";
  // A report lists all the keys now down, so an empty one lifts them. The first lets go of V while
  // command stays held, the second lets go of command, and then 0x14 and 0x04, each followed by a
  // release, type the q and the a expected below.
  for (const std::vector<int>& usages : std::vector<std::vector<int>>{{227}, {}, {0x14}, {}, {0x04}, {}}) {
    ASSERT_EQ(hid.request("keyboardReport", {{"serviceId", keyboard}, {"usages", usages}})["ok"], true);
  }
  EXPECT_EQ(controlClient.state()["typedText"], "qa");
  const Json events = controlClient.call({{"op", "events"}})["events"];
  const auto read = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["kind"] == "clipboard.read"; });
  ASSERT_NE(read, events.end());
  EXPECT_NE(read->value("error", std::string()).find("did not answer"), std::string::npos) << read->dump();
  EXPECT_EQ(controlClient.call({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(process.wait(), 0) << process.errors();
}

TEST(SimulatorProcess, EndsOnSignalsAndRemovesItsSockets) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    TempDir dir;
    const std::string mux = dir.path("mux");
    const std::string control = dir.path("control");
    SimulatorProcess process(dir, {"--usbmuxd-socket", mux, "--control-socket", control, "--max-seconds", "30",
                                   "--width", "96", "--height", "200"});
    ASSERT_TRUE(waitForSocket(control, process)) << process.errors();
    // A client is still connected when the signal comes, so the exit is tested with a connection
    // open, and that connection must be closed rather than left hanging.
    ServiceClient held = ServiceClient::open(mux, phonesim::DeviceService::tunnel);
    process.signal(number);
    EXPECT_EQ(process.wait(), 0) << process.errors();
    EXPECT_FALSE(std::filesystem::exists(mux));
    EXPECT_FALSE(std::filesystem::exists(control));
    EXPECT_TRUE(held.socket().peerClosed());
  }
}

TEST(SimulatorProcess, EndsAfterMaxSeconds) {
  TempDir dir;
  const std::string mux = dir.path("mux");
  SimulatorProcess process(dir, {"--usbmuxd-socket", mux, "--max-seconds", "0.5", "--width", "96", "--height", "200"});
  EXPECT_EQ(process.wait(), 0) << process.errors();
  EXPECT_FALSE(std::filesystem::exists(mux));
  EXPECT_NE(process.errors().find("--max-seconds reached"), std::string::npos);
}

TEST(SimulatorProcess, RefusesBadStarts) {
  TempDir dir;
  {
    SimulatorProcess bad(dir, {"--width", "wide"});
    // The exit statuses are told apart: 2 for an argument that cannot be read, 0 for help, and 1
    // below for a socket already in use.
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.errors().find("--width"), std::string::npos);
  }
  {
    SimulatorProcess help(dir, {"--help"});
    EXPECT_EQ(help.wait(), 0);
  }
  const std::string mux = dir.path("mux");
  SimulatorProcess first(dir, {"--usbmuxd-socket", mux, "--max-seconds", "30", "--width", "96", "--height", "200"});
  ASSERT_TRUE(waitForSocket(mux, first));
  TempDir other;
  // The second process writes to another folder, as sharing one would empty the error file of the
  // first, which is still running.
  SimulatorProcess second(other, {"--usbmuxd-socket", mux, "--max-seconds", "30"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.errors().find("another process is listening"), std::string::npos) << second.errors();
  // The first one still owns and serves its socket.
  RawSocket socket = RawSocket::connect(mux);
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::binary), 1));
  EXPECT_TRUE(readUsbmux(socket));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(SimulatorProcess, GivesQtAPrivateRuntimeFolderWhenThereIsNone) {
  TempDir dir;
  const std::string tmp = dir.path("tmp");
  std::filesystem::create_directory(tmp);
  const std::string control = dir.path("control");
  // The bare XDG_RUNTIME_DIR takes the variable away from the child and TMPDIR points it at an
  // empty folder, so whatever it makes there can be counted.
  SimulatorProcess process(dir, {"--usbmuxd-socket", dir.path("mux"), "--control-socket", control, "--max-seconds", "30",
                                 "--width", "96", "--height", "200"},
                           {"XDG_RUNTIME_DIR", "TMPDIR=" + tmp});
  ASSERT_TRUE(waitForSocket(control, process)) << process.errors();
  std::vector<std::filesystem::directory_entry> made(std::filesystem::directory_iterator(tmp), {});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].is_directory());
  EXPECT_EQ(made[0].status().permissions(), std::filesystem::perms::owner_all);

  EXPECT_EQ(ControlClient(control).call({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(process.wait(), 0) << process.errors();
  EXPECT_EQ(process.errors().find("XDG_RUNTIME_DIR"), std::string::npos) << process.errors();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(SimulatorProcess, MemoryOfUnreadOutputGoesBackWhenItsConnectionsGo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#endif
  TempDir dir;
  const std::string mux = dir.path("mux");
  const std::string control = dir.path("control");
  SimulatorProcess process(dir, {"--usbmuxd-socket", mux, "--control-socket", control, "--max-seconds", "60",
                                 "--width", "96", "--height", "200"});
  ASSERT_TRUE(waitForSocket(control, process)) << process.errors();
  ControlClient controlClient(control);
  const Json everyApp = {{"id", 1}, {"op", "listApps"}, {"includeRemovableApps", true}, {"includeDefaultApps", true}};
  {
    // The event log full first (a line per listApps), so that its growth does not count.
    ServiceClient reader = ServiceClient::open(mux, phonesim::DeviceService::appService);
    // 42 batches of 100 make 4200 lists. The replies of a batch are read before the next is sent,
    // so little output waits in this phase and the later growth comes from the deaf clients.
    for (int batch = 0; batch < 42; ++batch) {
      for (int n = 0; n < 100; ++n) reader.socket().writeAll(frame(everyApp));
      for (int n = 0; n < 100; ++n) ASSERT_TRUE(readFrame(reader.socket()));
    }
  }
  const std::size_t before = process.residentKiB();

  // Thirty clients that do not read, each with about 900 KB of small replies waiting.
  std::vector<ServiceClient> deaf;
  for (int i = 0; i < 30; ++i) {
    deaf.push_back(ServiceClient::open(mux, phonesim::DeviceService::appService));
    for (int n = 0; n < 750; ++n) deaf.back().socket().writeAll(frame(everyApp));
  }
  // This is 26700. Waiting for the exact count means that the simulator has handled every request
  // before its memory is measured.
  const int lists = 4200 + 30 * 750;
  const Json filled = waitForState(controlClient, [&](const Json& s) { return s["counters"]["appLists"] == lists; });
  ASSERT_EQ(filled["counters"]["appLists"], lists);
  ASSERT_GT(filled["unreadOutputBytes"].get<std::size_t>(), 20u << 20);
  const std::size_t full = process.residentKiB();
  // residentKiB counts in KiB, so 20 << 10 is the same 20 MiB that the check above writes in bytes
  // as 20 << 20.
  ASSERT_GT(full, before + (20u << 10));

  deaf.clear();
  EXPECT_EQ(waitForState(controlClient, [](const Json& s) { return s["unreadOutputBytes"] == 0; })["unreadOutputBytes"], 0);
  const std::size_t after = process.residentKiB();
  // More than three quarters of the growth must be returned: with 50000 KiB before and 80000 full,
  // after must lie below 57500.
  EXPECT_LT(after, before + (full - before) / 4) << "before " << before << " KiB, full " << full << " KiB, after "
                                                 << after << " KiB";
}

// The phone's encoder keeps to the processors the program was given: x265 moves the threads of its
// pool onto every processor of the machine's node unless kept from it.
TEST(SimulatorProcess, ItsEncoderKeepsToTheProcessorsItWasGiven) {
  const auto one = tessaray::testing::oneOfSeveralProcessors();
  if (!one) GTEST_SKIP() << "this test may run on one processor only: no thread could leave it";
  TempDir dir;
  const std::string mux = dir.path("mux");
  const std::string control = dir.path("control");
  // An optional, so that the process can be started inside the pinned block and live on after it.
  std::optional<SimulatorProcess> process;
  {
    // The child takes the processors of the thread that starts it.
    const tessaray::testing::ThreadPinning pinned(*one);
    process.emplace(dir, std::vector<std::string>{"--usbmuxd-socket", mux, "--control-socket", control,
                                                  "--max-seconds", "60", "--width", "96", "--height", "200"});
  }
  ASSERT_TRUE(waitForSocket(control, *process)) << process->errors();
  UdpReceiver receiver;
  ServiceClient display = ServiceClient::open(mux, phonesim::DeviceService::display);
  const Json reply = display.request("startStream", {{"receiverAddress", "127.0.0.1"},
                                                     {"receiverPort", receiver.port()},
                                                     {"senderAddress", "127.0.0.1"},
                                                     {"displayId", 1},
                                                     {"sessionId", "pinned"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The first packet: the encoder is open and has encoded a picture; a quiet period lets every
  // thread it made start.
  ASSERT_TRUE(receiver.receive(10000ms)) << process->errors();
  std::this_thread::sleep_for(300ms);
  const auto off = tessaray::testing::threadsOffCores(process->pid(), *one);
  EXPECT_TRUE(off.empty()) << "given " << tessaray::testing::coreList(*one) << "; " << ::testing::PrintToString(off);
}

}  // namespace
}  // namespace simtest
