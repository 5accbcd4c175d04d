/*
 * Checks that reading text from an X11 clipboard ends in a text or an error and leaves its thread
 * free meanwhile. Each test reads through readBesideATimer, which runs the coroutine and a 10 ms
 * timer on one io_context, so the ticks show whether the thread was held. One test uses a display
 * that never answers; the other starts Xvfb and a ClipboardOwner, which serves the selection from
 * its own thread as told before each paste. One clipboard object serves all pastes of a test, so
 * leftovers of a bad answer would show in the next.
 */
#include "DesktopClipboard.h"
#include "SimulatorTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using phonesim::DesktopClipboard;
using simtest::SilentDisplay;
using namespace std::chrono_literals;

struct TimedRead {
  DesktopClipboard::Read read;
  int ticks = 0;  // of a 10 ms timer on the same thread while the read ran
};

// One read on the I/O thread, with a timer beside it: a read that blocks the thread stops it.
TimedRead readBesideATimer(asio::io_context& io, DesktopClipboard& clipboard) {
  TimedRead result;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.read = co_await clipboard.readText();
        done = true;
      },
      asio::detached);
  asio::steady_timer timer(io);
  // A std::function lets the handler start the next wait by name; each wait begins when the last
  // one ended, so one second holds at most about 100 ticks.
  std::function<void()> tick = [&] {
    timer.expires_after(10ms);
    timer.async_wait([&](std::error_code failure) {
      if (failure || done) return;
      ++result.ticks;
      tick();
    });
  };
  tick();
  // A context that ran out of work stays stopped, and without this a second read on it would
  // return at once without running.
  io.restart();
  while (!done && io.run_one_for(30s)) {
  }
  // The pending wait refers to locals of this function, so its handler is run here, with the
  // cancellation, before they go out of scope.
  timer.cancel();
  io.poll();
  EXPECT_TRUE(done) << "the read never ended";
  return result;
}

TEST(DesktopClipboard, ADisplayThatNeverAnswersGivesUpWithoutHoldingTheThread) {
  SilentDisplay silent;
  asio::io_context io;
  DesktopClipboard clipboard(io.get_executor(), silent.display());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first paste" : "the paste after it");
    const TimedRead outcome = readBesideATimer(io, clipboard);
    EXPECT_FALSE(outcome.read.text);
    EXPECT_NE(outcome.read.error.find("did not answer"), std::string::npos) << outcome.read.error;
    // The timer kept its pace while the handshake waited: a blocked thread shows none of its ticks.
    EXPECT_GE(outcome.ticks, 10);
  }
}

// An X server of the test's own.
class Xvfb {
 public:
  Xvfb() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    int pipe[2];
    // The close-on-exec flag keeps the pipe's own descriptors out of the server; descriptor 3,
    // made by dup2, does not inherit it.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe[1], 3);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "64x64x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(pipe[1]);
    // With -displayfd the server writes its number and a newline when it is ready: "7" and a
    // newline give ":7". If it exits first, the pipe ends, the name stays empty and the test is
    // skipped.
    std::string number;
    pollfd wait{pipe[0], POLLIN, 0};
    char byte = 0;
    while (::poll(&wait, 1, 20000) == 1 && ::read(pipe[0], &byte, 1) == 1 && byte != '\n') number += byte;
    ::close(pipe[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // Without a child pid_ is -1, and kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

enum class Answer { once, twice, never, huge, incremental };

// The owner of the display's CLIPBOARD, answering each request as it is told to.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    // Requests wait in xcb's buffer and polling for events does not send them, so the claim is
    // flushed before the thread starts; the atoms are set by then too, so the thread reads them
    // without the lock.
    xcb_flush(connection_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    // The thread must be done with the connection before it is closed; its poll ends after at most
    // 20 ms, so it sees the flag soon.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(connection_);
  }
  bool ready() const { return thread_.joinable(); }
  void set(std::string text, Answer answer) {
    const std::lock_guard lock(lock_);
    text_ = std::move(text);
    answer_ = answer;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
  }
  void serve() {
    pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
    while (!stop_) {
      // Events may already sit in xcb's queue, where poll on the descriptor does not see them, so
      // the queue is emptied before each wait.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        }
        std::free(event);
      }
      ::poll(&wait, 1, 20);
    }
  }
  void answer(const xcb_selection_request_event_t& request) {
    std::string text;
    Answer answer;
    {
      // Copied under the lock, so that the pause before a second answer does not hold up set().
      const std::lock_guard lock(lock_);
      text = text_;
      answer = answer_;
    }
    if (answer == Answer::never) return;
    const auto write = [&] {
      if (answer == Answer::incremental) {
        // An INCR property holds the announced size, here 204,800 bytes, and the pieces never
        // follow: the reader has to refuse on the announcement.
        const std::uint32_t size = 200 * 1024;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1,
                            &size);
      } else {
        if (answer == Answer::huge) text.assign(100 * 1024, 'x');
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, utf8_, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
      }
    };
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property;
    const int times = answer == Answer::twice ? 2 : 1;
    for (int i = 0; i < times; ++i) {
      // The second answer writes the text again after the reader took (and deleted) it: a reader
      // that takes it for its next request pastes the old text.
      if (i > 0) std::this_thread::sleep_for(50ms);
      write();
      xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
      xcb_flush(connection_);
    }
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, incr_ = 0;
  std::mutex lock_;
  std::string text_;
  Answer answer_ = Answer::once;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DesktopClipboard, EachPasteTakesItsOwnAnswerWhateverTheOwnerSends) {
  Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb: run scripts/install-deps";
  ClipboardOwner owner(server.display());
  ASSERT_TRUE(owner.ready());
  asio::io_context io;
  DesktopClipboard clipboard(io.get_executor(), server.display());
  struct Case {
    const char* name;
    const char* text;
    Answer answer;
    std::optional<std::string> pasted;
    const char* error;
  };
  // The order matters: an ordinary paste comes after the odd answers and must bring its own text;
  // after "first" came twice, the next must give "second".
  const Case cases[] = {
      {"an owner that answers twice", "first", Answer::twice, "first", ""},
      {"the paste after a second answer", "second", Answer::once, "second", ""},
      {"an owner that never answers", "lost", Answer::never, std::nullopt, "did not answer in time"},
      {"the paste after no answer", "third", Answer::once, "third", ""},
      {"a text over the bound", "", Answer::huge, std::nullopt, "longer than 64 KiB"},
      {"a text sent in increments", "", Answer::incremental, std::nullopt, "longer than 64 KiB"},
      {"the paste after refused texts", "fourth", Answer::once, "fourth", ""},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.name);
    owner.set(step.text, step.answer);
    const TimedRead outcome = readBesideATimer(io, clipboard);
    EXPECT_EQ(outcome.read.text, step.pasted) << outcome.read.error;
    EXPECT_NE(outcome.read.error.find(step.error), std::string::npos) << outcome.read.error;
    // Let a second answer arrive before the next paste asks.
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
