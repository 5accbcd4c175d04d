/*
 * Runs the device listing and the selections built on it against a scripted peer that answers on a
 * Unix socket in a temporary directory. A test queues the bytes of a reply, then makes the one
 * call that consumes them, so replies and calls have to stay paired and in order. Replies are
 * either well-framed property lists, which test how entries are read, or raw bytes with a chosen
 * length or cut, which test the framing. Failures are compared as DeviceKitError values. The last
 * two tests use no peer: one sets addresses that cannot be reached, the other checks texts only.
 */
#include "DeviceKit/Usbmux.h"
#include "ScriptedUsbmuxPeer.h"
#include "TestPlist.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using testing::ScriptedUsbmuxPeer;

// The usbmuxd socket of one test, reached through USBMUXD_SOCKET_ADDRESS.
class UsbmuxTest : public ::testing::Test {
protected:
    // The body runs after peer_ is constructed, so the address is published only once the peer
    // exists. The variable must be set before the first Usbmux call of the test.
    UsbmuxTest() : peer_(dir_.file("usbmuxd")) { environment_.set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + peer_.path()); }

    // Sends the bytes as they are, header included, so a test can queue a reply that is cut short
    // or has a false length.
    void reply(std::string bytes) { peer_.enqueue({std::move(bytes)}); }
    // For tests about the content: message() does the framing, so a failure then comes from the
    // body.
    void replyBody(std::string body) { reply(ScriptedUsbmuxPeer::message(body)); }

    // The error listDevices() throws; fails the test when it returns.
    static DeviceKitError listError() {
        try {
            Usbmux::listDevices();
        } catch (const DeviceKitError& error) {
            return error;
        }
        // ADD_FAILURE() rather than FAIL(), because the fatal macros contain a plain return and
        // cannot be used in a function that returns a value.
        ADD_FAILURE() << "listDevices() returned";
        // ADD_FAILURE() does not leave the function, so a value is still needed. The callers
        // expect badResponse or recvFailed, never this one.
        return DeviceKitError::noDevice();
    }

    // Declaration order matters: peer_ takes its path from dir_ in the constructor, so dir_ has to
    // be built first, and by the reverse order of destruction it also outlives the peer.
    testing::TempDir dir_;
    testing::EnvironmentScope environment_;
    ScriptedUsbmuxPeer peer_;
};

// The defaults equal the fields that entry() writes, so an expectation built from a plain entry()
// needs only the udid and the type. Pass std::nullopt where a field is expected to be absent.
DeviceInfo device(std::string udid, std::string type, std::optional<std::string> name = "Phone",
                  std::optional<std::string> productType = "iPhone15,2",
                  std::optional<std::string> productVersion = "17.4") {
    return DeviceInfo{std::move(udid), std::move(type), std::move(name), std::move(productType),
                      std::move(productVersion)};
}

// The connection type is taken as a finished node, not as text, so that a test can also put an
// integer or a real there. The name, product type and version must stay equal to the defaults of
// device().
plist_t entry(const std::string& udid, plist_t connectionType) {
    return testing::plistDictionary(
        {{"DeviceID", testing::plistInteger(1)},
         {"MessageType", testing::plistString("Attached")},
         {"Properties", testing::plistDictionary({{"ConnectionType", connectionType},
                                                  {"SerialNumber", testing::plistString(udid)},
                                                  {"DeviceName", testing::plistString("Phone")},
                                                  {"ProductType", testing::plistString("iPhone15,2")},
                                                  {"ProductVersion", testing::plistString("17.4")}})}});
}

// With {} this is a valid reply that lists no devices, which must give an empty result and not an
// error.
plist_t deviceList(std::initializer_list<plist_t> entries) {
    return testing::plistDictionary({{"DeviceList", testing::plistArray(entries)}});
}

TEST_F(UsbmuxTest, RequestIsTheExact250Bytes) {
    replyBody(testing::toXml(deviceList({})));
    EXPECT_TRUE(Usbmux::listDevices().empty());
    const auto requests = peer_.requests();
    // One listing sends exactly one request.
    ASSERT_EQ(requests.size(), 1u);
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>MessageType</key><string>ListDevices</string></dict></plist>";
    // Checks the literal itself, so that a typing slip in it is told apart from a wrong request:
    // 234 bytes of body and 16 of header make the 250 of the test's name.
    ASSERT_EQ(body.size(), 234u);
    // The first byte, 0xFA, is 250: the length word is little-endian and counts the header as well
    // as the body. The explicit size 16 is needed because the header contains zero bytes, at which
    // a plain C string would end.
    const std::string header("\xFA\0\0\0\x01\0\0\0\x08\0\0\0\x01\0\0\0", 16);
    EXPECT_EQ(requests[0], header + body);
}

// A body of exactly `size` bytes: a device list with one USB phone, padded by a long string.
std::string paddedDeviceList(std::size_t size) {
    // Only the padding differs between two calls, and each 'x' is written to XML as one byte, so
    // the size grows by exactly the padding.
    const auto build = [](std::size_t padding) {
        return testing::toXml(testing::plistDictionary(
            {{"DeviceList", testing::plistArray({entry("PADDED", testing::plistString("USB"))})},
             {"Padding", testing::plistString(std::string(padding, 'x'))}}));
    };
    // Measures everything but the padding, then fills the rest. The size asked for must be at
    // least this, or the unsigned subtraction below wraps to a huge padding.
    const std::size_t fixed = build(0).size();
    std::string body = build(size - fixed);
    // Catches a serializer whose output does not grow one byte per 'x' from the empty string on,
    // which would make the boundary case below miss its boundary.
    EXPECT_EQ(body.size(), size);
    return body;
}

// The length word includes the 16-byte header, so 16 means no body and is refused, while 17 is the
// smallest accepted value. At the top 16'000'015 is accepted and 16'000'016 is refused.
TEST_F(UsbmuxTest, ReplyLengthBounds) {
    struct Case {
        std::uint32_t length;
        // Empty in the refused cases: the error has to come from the length word alone, as no body
        // follows it.
        std::string body;
        std::optional<std::string> badResponse;  // none: the body is read
    };
    const Case cases[] = {
        {0, "", "len 0"},
        {16, "", "len 16"},
        {16'000'016, "", "len 16000016"},
        {0xFFFFFFFF, "", "len 4294967295"},
        // One byte of body is read, and is no device list.
        {17, "x", "no DeviceList"},
        {16'000'015, paddedDeviceList(16'000'015 - 16), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The length is passed separately from the body, so the two can disagree.
        reply(ScriptedUsbmuxPeer::rawMessage(c.length, c.body));
        if (c.badResponse) {
            const auto error = listError();
            EXPECT_EQ(error, DeviceKitError::badResponse(*c.badResponse));
            // The description is the detail behind a fixed prefix: "len 16" becomes "usbmux bad
            // response: len 16".
            EXPECT_EQ(error.description(), "usbmux bad response: " + *c.badResponse);
        } else {
            // The largest accepted reply carries 15'999'999 bytes of body. Finding the phone in it
            // shows that the body was read whole and parsed.
            const auto devices = Usbmux::listDevices();
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(devices[0].udid, "PADDED");
        }
    }
}

TEST_F(UsbmuxTest, ShortRepliesAreReceiveFailures) {
    const std::string body = testing::toXml(deviceList({}));
    const std::string whole = ScriptedUsbmuxPeer::message(body);
    // Three places to stop: before any byte, inside the 16-byte header, and one byte before the
    // end of the body. Each must be reported as a failed receive, not as a bad response.
    for (const std::string& cut : {std::string(), whole.substr(0, 10), whole.substr(0, whole.size() - 1)}) {
        SCOPED_TRACE(cut.size());
        reply(cut);
        EXPECT_EQ(listError(), DeviceKitError::recvFailed());
    }
}

TEST_F(UsbmuxTest, DaemonThatNeverAnswersTimesOut) {
    // Unlike reply(""), which sends no bytes either, this sets the second field, and the call is
    // expected to end by its own time limit.
    peer_.enqueue({"", true});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(listError(), DeviceKitError::recvFailed());
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the call really waited and did not fail at once. The upper one is
    // wide, so that a slow machine does not break the test.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(UsbmuxTest, BodiesWithoutAUsableDeviceList) {
    using namespace testing;
    const std::string noList = "no DeviceList";
    struct Case {
        const char* what;
        // A builder, so each property list is made only when its case runs.
        std::function<std::string()> body;
    };
    const Case cases[] = {
        {"not a property list", [] { return std::string("hello, usbmuxd"); }},
        {"half a binary list", [] { return toBinary(deviceList({})).substr(0, 20); }},
        {"root is an array", [] { return toXml(plistArray({plistString("DeviceList")})); }},
        {"no DeviceList key",
         [] {
             // An array of the right type under another key is not accepted in its place.
             return toXml(plistDictionary({{"Devices", plistArray({})}}));
         }},
        {"DeviceList is a dictionary",
         [] {
             return toXml(plistDictionary({{"DeviceList", plistDictionary({})}}));
         }},
        {"DeviceList is a string",
         [] {
             // Sent in binary form, so the type check on DeviceList is covered for that form too.
             return toBinary(plistDictionary({{"DeviceList", plistString("x")}}));
         }},
        {"an element is not a dictionary",
         [] {
             // One element that is not a dictionary spoils the whole list, although "A" before it
             // is valid. A dictionary without a usable serial number is merely skipped, as the
             // next test shows.
             return toXml(
                 plistDictionary({{"DeviceList", plistArray({entry("A", plistString("USB")), plistString("B")})}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replyBody(c.body());
        EXPECT_EQ(listError(), DeviceKitError::badResponse(noList));
    }
}

TEST_F(UsbmuxTest, EntriesInXmlAndBinaryForms) {
    using namespace testing;
    // Called once for each form, so each serialization gets a tree of its own.
    const auto build = [] {
        return plistDictionary(
            {{"DeviceList",
              plistArray({
                  entry("STRING-USB", plistString("USB")),
                  entry("STRING-NETWORK", plistString("Network")),
                  entry("INT-0", plistInteger(0)),
                  entry("INT-1", plistInteger(1)),
                  entry("INT-2", plistInteger(2)),
                  entry("INT-MINUS-1", plistInteger(UINT64_MAX)),
                  entry("REAL-1", plistReal(1.0)),
                  entry("OTHER-WORD", plistString("Wireless")),
                  // No ConnectionType at all, and no optional fields.
                  plistDictionary({{"Properties", plistDictionary({{"SerialNumber", plistString("BARE")}})}}),
                  // Optional fields of another type are absent.
                  plistDictionary({{"Properties", plistDictionary({{"SerialNumber", plistString("TYPED")},
                                                                   {"DeviceName", plistInteger(7)},
                                                                   {"ProductType", plistData("iPhone")},
                                                                   {"ProductVersion", plistString("18.0")}})}}),
                  // Skipped: no Properties, Properties of another type, no or a
                  // non-string SerialNumber.
                  plistDictionary({{"DeviceID", plistInteger(9)}}),
                  plistDictionary({{"Properties", plistString("SerialNumber")}}),
                  plistDictionary({{"Properties", plistDictionary({{"DeviceName", plistString("x")}})}}),
                  plistDictionary({{"Properties", plistDictionary({{"SerialNumber", plistInteger(5)}})}}),
                  // What newer daemons (and our simulator) add is ignored.
                  plistDictionary(
                      {{"Properties",
                        plistDictionary({{"ConnectionType", plistString("Network")},
                                         {"SerialNumber", plistString("RICH")},
                                         {"NetworkAddress", plistData(std::string(128, '\x02'))},
                                         {"EscapedFullServiceName", plistString("a._apple-mobdev2._tcp.local.")},
                                         {"InterfaceIndex", plistInteger(3)}})}}),
                  plistDictionary({{"Properties", plistDictionary({{"ConnectionType", plistString("USB")},
                                                                   {"SerialNumber", plistString("RICH")},
                                                                   {"LocationID", plistInteger(0x14200000)},
                                                                   {"ProductID", plistInteger(0x12A8)},
                                                                   {"ConnectionSpeed", plistInteger(480000000)}})}}),
              })}});
    };
    // Twelve of the sixteen entries remain, in the order of the reply, and RICH appears twice
    // because the list does not merge connections of one phone. A string type is kept word for
    // word, even an unknown one. The integer 1 becomes "Network"; the other integers, the real 1.0
    // and a missing type become "USB".
    const std::vector<DeviceInfo> expected{
        device("STRING-USB", "USB"),
        device("STRING-NETWORK", "Network"),
        device("INT-0", "USB"),
        device("INT-1", "Network"),
        device("INT-2", "USB"),
        device("INT-MINUS-1", "USB"),
        device("REAL-1", "USB"),
        device("OTHER-WORD", "Wireless"),
        device("BARE", "USB", std::nullopt, std::nullopt, std::nullopt),
        device("TYPED", "USB", std::nullopt, std::nullopt, "18.0"),
        device("RICH", "Network", std::nullopt, std::nullopt, std::nullopt),
        device("RICH", "USB", std::nullopt, std::nullopt, std::nullopt),
    };
    // Both forms must give the same devices, so parsing may not depend on how the daemon encodes
    // its reply.
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        replyBody(binary ? toBinary(build()) : toXml(build()));
        EXPECT_EQ(Usbmux::listDevices(), expected);
    }
}

TEST_F(UsbmuxTest, SelectionsOverTheList) {
    using namespace testing;
    // Queues one listing. Every selection below fetches the list anew, so each needs its own
    // serve() just before it.
    const auto serve = [&](std::initializer_list<std::pair<const char*, const char*>> entries) {
        plist_t list = plist_new_array();
        for (const auto& [udid, type] : entries) plist_array_append_item(list, entry(udid, plistString(type)));
        replyBody(toXml(plistDictionary({{"DeviceList", list}})));
    };
    // The order is chosen to expose selection by position: a network phone comes first, and A has
    // its USB entry before its network one.
    const auto both = {std::pair{"NET-ONLY", "Network"}, std::pair{"A", "USB"}, std::pair{"A", "Network"},
                       std::pair{"B", "USB"}};

    serve(both);
    EXPECT_EQ(Usbmux::usbDevices(), (std::vector{device("A", "USB"), device("B", "USB")}));
    serve(both);
    // Without a udid the first USB phone is picked, so NET-ONLY is passed over although it leads
    // the list.
    EXPECT_EQ(Usbmux::pick(std::nullopt), device("A", "USB"));
    serve(both);
    EXPECT_EQ(Usbmux::pick("B"), device("B", "USB"));
    serve(both);
    // The network entry is preferred even though the USB entry of A comes first. B, which has only
    // USB, falls back to that.
    EXPECT_EQ(Usbmux::controlPeer("A"), device("A", "Network"));
    serve(both);
    EXPECT_EQ(Usbmux::controlPeer("B"), device("B", "USB"));
    serve(both);
    EXPECT_EQ(Usbmux::controlPeer("NET-ONLY"), device("NET-ONLY", "Network"));

    // False both when the call returns and when it throws another DeviceKitError, so a true result
    // means exactly noDevice().
    const auto noDevice = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const DeviceKitError& error) {
            return error == DeviceKitError::noDevice();
        }
        return false;
    };
    // The udid is in the list, but pick() takes USB entries only, so naming a network phone does
    // not help.
    serve(both);
    EXPECT_TRUE(noDevice([] { Usbmux::pick("NET-ONLY"); }));
    serve(both);
    EXPECT_TRUE(noDevice([] { Usbmux::controlPeer("MISSING"); }));
    serve({{"NET-ONLY", "Network"}});
    EXPECT_TRUE(noDevice([] { Usbmux::pick(std::nullopt); }));
    serve({});
    EXPECT_TRUE(noDevice([] { Usbmux::controlPeer("A"); }));

    // The list's own failures pass through the selections.
    reply(ScriptedUsbmuxPeer::rawMessage(16, ""));
    // Turning every failure into noDevice() would satisfy the checks above, but not this one.
    try {
        Usbmux::controlPeer("A");
        ADD_FAILURE() << "controlPeer returned";
    } catch (const DeviceKitError& error) {
        EXPECT_EQ(error, DeviceKitError::badResponse("len 16"));
    }
}

TEST(UsbmuxSocketTest, UnreachableDaemons) {
    testing::TempDir dir;
    testing::EnvironmentScope environment;
    // The path has 121 characters, more than the sun_path field of a Unix socket address holds
    // (108 bytes on Linux).
    const std::string tooLong = "UNIX:/" + std::string(120, 'a');
    // A socket file that does not exist, an empty path, an address without the UNIX: prefix and a
    // path that is too long must all end in the same error, with no crash or truncated path.
    for (const std::string& address :
         {"UNIX:" + dir.file("missing"), std::string("UNIX:"), std::string("127.0.0.1:27015"), tooLong}) {
        SCOPED_TRACE(address);
        environment.set("USBMUXD_SOCKET_ADDRESS", address);
        try {
            Usbmux::listDevices();
            ADD_FAILURE() << "listDevices() returned";
        } catch (const DeviceKitError& error) {
            EXPECT_EQ(error, DeviceKitError::usbmuxUnavailable());
        }
    }
}

TEST(DeviceKitTextsTest, ErrorDescriptionsAndTitles) {
    // The unavailable text names a fixed path, whatever USBMUXD_SOCKET_ADDRESS holds.
    const std::pair<DeviceKitError, std::string> errors[] = {
        {DeviceKitError::badResponse("len 16"), "usbmux bad response: len 16"},
        {DeviceKitError::usbmuxUnavailable(), "usbmuxd unavailable (/var/run/usbmuxd)"},
        {DeviceKitError::sendFailed(), "usbmux send failed"},
        {DeviceKitError::recvFailed(), "usbmux recv failed"},
        {DeviceKitError::noDevice(), "no USB-paired iPhone (plug in a cable)"},
    };
    for (const auto& [error, text] : errors) {
        EXPECT_EQ(error.description(), text);
        // what() must carry the same text, for callers that catch the error as a std::exception.
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // The two parts fall back independently: a missing name becomes "iPhone", a missing product
    // type "unknown".
    const std::pair<DeviceInfo, std::string> titles[] = {
        {device("U", "USB", "Anna's iPhone", "iPhone15,2"), "Anna's iPhone (iPhone15,2)"},
        {device("U", "USB", "Anna's iPhone", std::nullopt), "Anna's iPhone (unknown)"},
        {device("U", "USB", std::nullopt, "iPhone15,2"), "iPhone (iPhone15,2)"},
        {device("U", "USB", std::nullopt, std::nullopt), "iPhone (unknown)"},
    };
    for (const auto& [info, title] : titles) EXPECT_EQ(info.displayTitle(), title);
}

}  // namespace
}  // namespace tessaray
