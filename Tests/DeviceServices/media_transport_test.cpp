/*
 * Sends datagrams between two transports on the loopback address and checks size, sender and the
 * effect of closing, then checks the small helpers for connection types and session identifiers.
 * One io_context drives both transports, and runTask runs a coroutine to its result before the
 * test goes on, so a step can rely on the one before.
 */
#include "media_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <regex>

#include "device_services.h"
#include "test_support.h"

namespace tessaray_engine::device_services {
namespace {

using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(MediaTransportTest, CarriesDatagramsBothWaysAndCloseEndsAReceive) {
  asio::io_context io;
  MediaTransport phone(io.get_executor(), asio::ip::address_v4::loopback(), 65536, 65536);
  MediaTransport engine(io.get_executor(), asio::ip::address_v4::loopback(), mediaReceiveBufferBytes,
                        mediaSendBufferBytes);
  EXPECT_EQ(engine.address(), "127.0.0.1");
  const asio::ip::udp::endpoint toEngine(asio::ip::address_v4::loopback(), engine.port());

  const MediaTransport::Received received = testing::runTask(io, [&]() -> awaitable<MediaTransport::Received> {
    const std::array<char, 5> datagram{'h', 'e', 'v', 'c', '!'};
    co_await phone.send(asio::buffer(datagram), toEngine);
    std::array<char, 3> small{};  // a datagram larger than the buffer is cut to it
    co_return co_await engine.receive(asio::buffer(small));
  }());
  EXPECT_EQ(received.size, 3u);
  EXPECT_EQ(received.sender, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), phone.port()));

  const std::error_code closed = testing::runTask(io, [&]() -> awaitable<std::error_code> {
    std::array<char, 16> buffer{};
    auto closeSoon = [&]() -> awaitable<void> {
      co_await testing::sleepFor(2ms);
      engine.close();
    };
    // errorOf turns the aborted receive into a value, so the && waits for both sides instead of
    // cancelling one when the other throws. The 2 ms sleep lets the receive start waiting before
    // close is called.
    co_return co_await (testing::errorOf(engine.receive(asio::buffer(buffer))) && closeSoon());
  }());
  EXPECT_EQ(closed, asio::error::operation_aborted);
  EXPECT_FALSE(engine.isOpen());
  // A second close must do no harm.
  engine.close();
}

TEST(DeviceServicesTypesTest, ConnectionTypesAndSessionIdentifiers) {
  EXPECT_EQ(rawValue(ConnectionType::usb), "USB");
  EXPECT_EQ(rawValue(ConnectionType::network), "Network");
  EXPECT_EQ(connectionTypeFromRaw("Network"), ConnectionType::network);
  // The match is exact about case: "usb" is not "USB".
  EXPECT_EQ(connectionTypeFromRaw("usb"), std::nullopt);

  const std::string first = makeSessionIdentifier();
  // A random (version 4) UUID in capitals: the third group starts with 4 and the fourth with 8, 9,
  // A or B.
  EXPECT_TRUE(
      std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << first;
  EXPECT_NE(first, makeSessionIdentifier());
}

}  // namespace
}  // namespace tessaray_engine::device_services
