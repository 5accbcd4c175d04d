// The real PhoneSimulator program: start, serve, and end by each of its ways, leaving nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "SimulatorTestSupport.h"

extern char** environ;

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// One PhoneSimulator process with its standard error in a file; killed if a test forgets it.
class SimulatorProcess {
 public:
  SimulatorProcess(const TempDir& dir, std::vector<std::string> arguments,
                   std::vector<std::string> environment = {})
      : errorPath_(dir.path("stderr.txt")) {
    std::vector<std::string> argv = {PHONE_SIMULATOR_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // An explicit environment: the parent's, less any usbmuxd override, plus the test's.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("USBMUXD_SOCKET_ADDRESS=", 0) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int error = posix_spawn(&pid_, PHONE_SIMULATOR_PATH, &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~SimulatorProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or nullopt if it is still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  void signal(int number) { ::kill(pid_, number); }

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

TEST(SimulatorProcess, EndsOnSignalsAndRemovesItsSockets) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    TempDir dir;
    const std::string mux = dir.path("mux");
    const std::string control = dir.path("control");
    SimulatorProcess process(dir, {"--usbmuxd-socket", mux, "--control-socket", control, "--max-seconds", "30",
                                   "--width", "96", "--height", "200"});
    ASSERT_TRUE(waitForSocket(control, process)) << process.errors();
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

}  // namespace
}  // namespace simtest
