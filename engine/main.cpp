// TessarayEngine, the entry (tessaray_engine): the command line, the log, the environment, the
// tunnel, and MirrorEngine run on one io_context thread until SIGINT or SIGTERM. Exit status 0
// after either and the orderly shut-down, 2 for a bad command line, 1 when a failure escapes (its
// text and trace are logged), 1 with one line when the private folder cannot be used or another
// engine already runs for the phone or uses one of its files. The application ends the engine
// with SIGTERM and kills it when the shut-down outlasts its grace; the next engine removes stale
// socket files. An engine whose application has gone stops in order, as after SIGTERM.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async_event.h"
#include "command_line.h"
#include "deadline.h"
#include "engine_config.h"
#include "engine_log.h"
#include "failure_trace.h"
#include "live_mirror.h"
#include "parent_watch.h"
#include "runtime_folder.h"
#include "simulator_backend.h"
#include "text_format.h"
#include "usbmux_client.h"

namespace tessaray_engine {
namespace {

using asio::awaitable;

// SIGINT or SIGTERM, as the entry coroutine sees it.
struct Interruption {
  explicit Interruption(const asio::any_io_executor& executor) : changed(executor) {}

  bool requested = false;
  device_services::AsyncEvent changed;
  std::function<void()> onRequest;  // the running engine's stop()

  void request() {
    requested = true;
    changed.notify();
    if (onRequest) onRequest();
  }

  awaitable<void> wait() {
    while (!requested) co_await changed.wait();
  }
};

void writeOut(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

awaitable<void> entry(EngineOptions options, EngineConfig config, Interruption& interruption) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string transport(device_services::rawValue(options.transport));

  std::string step = "opening the tunnel (" + transport + ")";
  const device_services::TunnelRequest request{options.udid, options.transport, true};
  device_services::SimulatorDeviceServices backend(
      executor, device_services::usbmuxSocketPath(std::getenv("USBMUXD_SOCKET_ADDRESS")));
  auto race = co_await (settled(during(std::move(step), backend.openTunnel(request))) || interruption.wait());
  if (race.index() == 1) co_return;
  std::unique_ptr<device_services::Tunnel> tunnel = std::get<0>(race).take();
  engine_log::info("Tunnel up (" + transport + ")");

  std::exception_ptr failure;
  {
    MirrorEngine engine(executor, *tunnel, std::move(config), options.httpPort);
    interruption.onRequest = [&engine] { engine.stop(); };
    if (interruption.requested) engine.stop();
    const Settled<void> ran = co_await settled(engine.run());
    interruption.onRequest = nullptr;
    failure = ran.failure();
  }
  try {
    co_await tunnel->close();
  } catch (const std::exception& error) {
    engine_log::debug(std::string("tunnel close failed: ") + error.what());
  }
  if (failure) std::rethrow_exception(failure);
}

int engineMain(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseCommandLine(arguments);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    writeOut(stdout, exit->standardOutput);
    writeOut(stderr, exit->standardError);
    return exit->status;
  }
  EngineOptions options = std::get<EngineOptions>(std::move(parsed));
  engine_log::setThreshold(options.verbose ? LogLevel::debug : LogLevel::info);
  // A reader of our output that went away must not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("TESSARAY_NATIVE", "1", 1);

  std::exception_ptr failure;
  try {
    EngineConfig config;
    try {
      config = EngineConfig::fromEnvironment(processEnvironment());
    } catch (...) {
      std::throw_with_nested(StepFailure("reading the environment"));
    }
    // Before anything is bound or written: the folder must be ours alone, and neither the phone
    // nor any of our files may belong to another engine, whose sockets we would take over.
    try {
      if (config.privateFolder) ensurePrivateFolder(*config.privateFolder, ::geteuid());
    } catch (const PrivateFolderError& error) {
      engine_log::error(error.what());
      return 1;
    }
    std::optional<DeviceLock> lock;
    // The files of an engine that runs for another phone are its own, defaults or not.
    std::vector<DeviceLock> fileLocks;
    try {
      lock.emplace(DeviceLock::take(folderOf(config.hidSocketPath), options.udid, ::geteuid(), ::getppid()));
      for (const std::string* file :
           {&config.hidSocketPath, &config.videoSocketPath, &config.videoShmPath, &config.sessionFilePath}) {
        fileLocks.push_back(DeviceLock::claim(*file, ::geteuid(), ::getppid()));
      }
    } catch (const EngineAlreadyRunning& error) {
      engine_log::error(error.what());
      return 1;
    } catch (...) {
      std::throw_with_nested(StepFailure("taking the phone's lock"));
    }
    asio::io_context io(1);
    Interruption interruption(io.get_executor());
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::function<void(std::error_code, int)> onSignal = [&](std::error_code error, int) {
      if (error) return;
      // A second signal during the shut-down ends the process at once.
      std::error_code ignored;
      signals.clear(ignored);
      interruption.request();
    };
    signals.async_wait(onSignal);
    // Started by init (or already orphaned): there is no application to outlive.
    asio::cancellation_signal stopWatching;
    if (const pid_t parent = ::getppid(); parent > 1) {
      asio::co_spawn(io, parentEnded(parent),
                     asio::bind_cancellation_slot(stopWatching.slot(), [&, parent](std::exception_ptr error) {
                       if (!error) {
                         engine_log::warning("the application (pid " + integerText(parent) + ") has gone — stopping");
                         interruption.request();
                         return;
                       }
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::system_error& watchFailure) {
                         if (watchFailure.code() != asio::error::operation_aborted) {
                           engine_log::warning(std::string("cannot watch the application: ") + watchFailure.what());
                         }
                       } catch (...) {
                       }
                     }));
    }
    asio::co_spawn(io, entry(std::move(options), std::move(config), interruption), [&](std::exception_ptr error) {
      failure = error;
      std::error_code ignored;
      signals.cancel(ignored);
      stopWatching.emit(asio::cancellation_type::terminal);
    });
    io.run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    engine_log::error(failureReport(failure));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tessaray_engine

int main(int argc, char** argv) { return tessaray_engine::engineMain(argc, argv); }
