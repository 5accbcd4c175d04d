// The studio page of the real program, opened by Chromium on another machine: a network namespace
// of the test's own, reaching the program's address on its side of a veth pair, with the
// program's remote access on. The simulated phone's state is the judge of the input.
#include "NetworkNamespace.h"
#include "Platform/Defaults/UserDefaults.h"
#include "RunningProgramFixture.h"
#include "StudioBrowserFixture.h"

#include <set>
#include <string>

namespace tessaray::testing {
namespace {

class ProcessStudioRemoteTest : public RunningProgramTest {
protected:
    void SetUp() override {
        if (const auto missing = studioBrowserMissing()) GTEST_SKIP() << *missing;
        std::string why;
        // Before the program starts: it reads its own addresses per request, but its peer must
        // be there to reach it.
        network_ = NetworkNamespace::make(why);
        if (!network_) GTEST_SKIP() << "no network namespace of the test's own: " << why;
        const auto defaults =
            UserDefaults::persistent(std::filesystem::path(folder_.file("config")) / "Tessaray" / "UserDefaults.json");
        defaults->setBoolean("tessaray.localAPI.allowRemote", true);
        defaults->setString("tessaray.localAPI.accessToken", token_);
        RunningProgramTest::SetUp();
    }

    const std::string token_ = std::string(32, 'c') + std::string(32, '4');
    std::unique_ptr<NetworkNamespace> network_;
};

TEST_F(ProcessStudioRemoteTest, TheStudioOpenedWithTheTokenGoesLiveAndDrivesThePhone) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string studio = "http://" + network_->hostAddress() + ":" + std::to_string(apiPort_) + "/web";
    // The Notes icon, fourth in the home screen's first row.
    const json seen = runStudioScenario("remote", studio, {{"token", token_}, {"tap", {0.875, 0.115}}}, network_->name());
    ASSERT_TRUE(seen.is_object()) << applicationOutput_.snapshot();

    // Without the token: the page is refused.
    EXPECT_EQ(seen["refused"]["status"], 401);
    EXPECT_EQ(seen["refused"]["body"], R"({"error":"token required","ok":false})");
    // With it: the stream opened and stayed open, and the picture is the phone's, at its size.
    ASSERT_TRUE(seen["sockets"].is_array() && !seen["sockets"].empty()) << seen;
    EXPECT_EQ(seen["sockets"].back()["state"], 1) << seen["sockets"];
    EXPECT_TRUE(seen["live"].get<bool>()) << seen["status"];
    EXPECT_EQ(seen["picture"]["width"], 390) << seen["picture"];
    EXPECT_EQ(seen["picture"]["height"], 844) << seen["picture"];
    EXPECT_GT(seen["picture"]["colours"].get<int>(), 8) << "a drawn home screen, not a blank canvas";
    // The tap reached the phone.
    EXPECT_EQ(phoneFrontBecomes("com.apple.mobilenotes")["frontApp"], "com.apple.mobilenotes");
    // The agent's run was let in: whatever the program answered, it was not a refusal.
    const std::string reply = seen["reply"];
    EXPECT_FALSE(reply.starts_with("401 ")) << reply;
    EXPECT_FALSE(reply.starts_with("403 ")) << reply;

    // The snapshot window shows the phone's picture.
    EXPECT_EQ(seen["snapshot"]["contentType"], "image/jpeg") << seen["snapshot"];

    // The token left the address bar once read. Past the page's own address, each request
    // carried it as its bearer header, and what the browser opened itself (whose address the
    // browser keeps in its console and history) a ticket instead: never the token.
    EXPECT_EQ(seen["address"], studio + "?codec=jpeg");
    std::set<std::string> kinds;
    for (const auto& request : seen["requests"]) {
        const std::string url = request["url"];
        SCOPED_TRACE(url);
        if (url == studio + "?codec=jpeg&token=" + token_) continue;
        EXPECT_EQ(url.find(token_), std::string::npos);
        if (url.starts_with("ws:") || url.find("/v1/screen.jpg") != std::string::npos) {
            kinds.insert(url.starts_with("ws:") ? "stream" : "snapshot");
            EXPECT_NE(url.find("ticket="), std::string::npos);
        } else {
            const auto route = url.find("/v1/");
            kinds.insert(route == std::string::npos ? url : url.substr(route));
            EXPECT_EQ(request["authorization"], "Bearer " + token_);
        }
    }
    for (const char* kind : {"stream", "snapshot", "/v1/ticket", "/v1/agent/run"})
        EXPECT_TRUE(kinds.contains(kind)) << kind << ": " << seen["requests"];
    for (const auto& message : seen["messages"]) EXPECT_EQ(message.get<std::string>().find(token_), std::string::npos) << message;
    EXPECT_EQ(reply.find(token_), std::string::npos);
    EXPECT_EQ(seen["pageErrors"], json::array());
    EXPECT_EQ(applicationOutput_.snapshot().find(token_), std::string::npos) << "the token is a secret";
}

}  // namespace
}  // namespace tessaray::testing
