#include "DeviceKit/TunnelSession.h"
#include "DeviceKit/Usbmux.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

#ifdef PHONE_SIMULATOR_PATH

TEST(SimulatorUsbmuxTest, ListsTheSimulatedPhoneInEitherForm) {
    testing::EnvironmentScope environment;
    const std::string udid = testing::SimulatorProcess::udid;
    const DeviceInfo usb(udid, "USB", "Tessaray Simulator", "iPhone15,2", "17.4");
    const DeviceInfo network(udid, "Network", "Tessaray Simulator", "iPhone15,2", "17.4");
    for (const char* format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        testing::SimulatorProcess simulator({"--devices", "usb,network:int,usb:noserial,network", "--plist-format", format});
        environment.set("USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress());
        EXPECT_EQ(Usbmux::listDevices(), (std::vector{usb, network, network}));
        EXPECT_EQ(Usbmux::pick(std::nullopt), usb);
        EXPECT_EQ(Usbmux::controlPeer(udid), network);
    }
}

#ifdef TESSARAY_ENGINE_PATH

// A loopback port that was free a moment ago, for the engine to listen on.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) throw std::system_error(errno, std::generic_category(), "find a free port");
    return ntohs(address.sin_port);
}

TEST(SimulatorEngineTest, SessionStartsTheEngineForTheControlPeer) {
    testing::TempDir dir;
    testing::SimulatorProcess simulator;
    testing::EnvironmentScope environment({"TESSARAY_RCTL", "TESSARAY_NATIVE"});
    environment.set("USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress());
    environment.set("TESSARAY_ENGINE", TESSARAY_ENGINE_PATH);
    environment.set("TESSARAY_RSD_PATH", dir.file("rsd.json"));
    environment.set("TESSARAY_HID_SOCK", dir.file("hid.sock"));
    environment.set("TESSARAY_VIDEO_SOCK", dir.file("video.sock"));
    environment.set("TESSARAY_VIDEO_SHM", dir.file("video.shm"));

    const DeviceInfo peer = Usbmux::controlPeer(testing::SimulatorProcess::udid);
    EXPECT_EQ(peer.connectionType, "Network");
    const auto reported = std::make_shared<std::atomic<bool>>(false);
    const auto tunnel = TunnelSession::create(peer, freePort() - 1);
    tunnel->setOnProcessExit([reported](std::int32_t) { *reported = true; });
    tunnel->start();
    SerialQueue queue("test.engine-session");
    EXPECT_NO_THROW(spawn(queue, tunnel->waitUntilReady(30s)).get());
    EXPECT_EQ(tunnel->rsdSession(), (RsdSession{"fd00:7e55::1", dir.file("hid.sock"), dir.file("video.sock")}));
    EXPECT_TRUE(tunnel->isAlive());

    tunnel->stop();
    EXPECT_FALSE(tunnel->isAlive());
    EXPECT_FALSE(reported->load());
}

#endif
#endif

}  // namespace
}  // namespace tessaray
