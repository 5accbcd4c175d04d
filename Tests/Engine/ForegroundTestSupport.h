#pragma once

// The fake phone with a tunnel open, the foreground monitor and the app catalogue on an io
// thread of their own (the engine's one thread, as in the program). The wall and monotonic
// clocks are the test's; the monitor's retry pauses are recorded and last a millisecond unless
// the test holds the monitor in them.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "HidTestSupport.h"
#include "app_catalogue.h"
#include "fake_backend.h"
#include "foreground_monitor.h"
#include "task_group.h"

namespace tessaray_engine::testing {

class ForegroundFixture : public ::testing::Test {
 protected:
  ForegroundFixture() {
    fake.emplace(io.executor());
    const device_services::TunnelRequest tunnelRequest{"fake-udid", device_services::ConnectionType::usb, true};
    tunnel = io.await<std::unique_ptr<device_services::Tunnel>>([&] { return fake->openTunnel(tunnelRequest); });
    io.call([&] {
      monitor.emplace(
          io.executor(), *tunnel, [this] { return wallNow.load(); },
          [this](std::chrono::steady_clock::duration delay) { return recordPause(delay); });
      catalogue.emplace(*tunnel, [this] { return monotonicNow.load(); });
      tasks.emplace(io.executor());
    });
  }

  ~ForegroundFixture() override {
    stopMonitor();
    io.call([&] {
      tasks.reset();
      catalogue.reset();
      monitor.reset();
    });
    io.await<void>([&] { return tunnel->close(); });
    io.call([&] {
      tunnel.reset();
      fake.reset();
    });
  }

  void startMonitor() {
    io.call([&] { tasks->spawn(monitor->run()); });
  }
  void stopMonitor() {
    io.call([&] { tasks->cancel(); });
    io.await<void>([&] { return tasks->wait(); });
  }
  // Starts the monitor and waits until it has applied the fake's first notification.
  void startConnectedMonitor() {
    startMonitor();
    waitUntil([&] { return monitor->state().monitorConnected && monitor->state().app.has_value(); });
  }

  // Polls condition on the io thread until it holds; fails the test after 10 s.
  void waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!io.call(condition)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "condition not met within 10 s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The retry pauses the monitor took so far.
  std::vector<std::chrono::steady_clock::duration> pausesTaken() {
    return io.call([&] { return pauses; });
  }

  asio::awaitable<void> recordPause(std::chrono::steady_clock::duration delay) {
    pauses.push_back(delay);
    asio::steady_timer timer(io.executor(), std::chrono::milliseconds(pauseMilliseconds.load()));
    co_await timer.async_wait(asio::use_awaitable);
  }

  LogCapture log;
  IoThread io;
  std::optional<device_services::FakeDeviceServices> fake;
  std::unique_ptr<device_services::Tunnel> tunnel;
  std::atomic<double> wallNow{1'700'000'000.0};
  std::atomic<double> monotonicNow{5000.0};
  std::vector<std::chrono::steady_clock::duration> pauses;  // io thread only
  std::atomic<long long> pauseMilliseconds{1};               // how long each pause really lasts
  std::optional<ForegroundMonitor> monitor;
  std::optional<AppCatalogue> catalogue;
  std::optional<TaskGroup> tasks;
};

}  // namespace tessaray_engine::testing
