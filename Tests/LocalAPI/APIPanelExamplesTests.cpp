// The API panel's examples, run as a user would paste them into a shell, against a server on the
// port the panel names.
#include "LocalAPITestSupport.h"
#include "Support/ChildProcess.h"
#include "TessarayApp/Chrome/DeviceAPIPanel.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

namespace tessaray {
namespace {

struct ShellResult {
    int status = -1;
    std::string output;
};

// `command` in /bin/sh, from inside `folder`; its standard output only (curl writes its progress
// meter on standard error when its output is not a terminal).
ShellResult runInShell(const std::string& command, const std::filesystem::path& folder) {
    // The callbacks below hold references to these locals, so they are declared outside the block
    // and outlive the child.
    ShellResult result;
    std::promise<int> exited;
    SerialQueue exits("test.shell-exit");
    std::mutex lock;
    {
        // The braces make the redirection cover the whole command, not just its last part. If cd
        // fails, && skips the command and the status is nonzero. The folder path must not contain
        // a single quote, and the programs used must be in /usr/bin or /bin.
        const auto child = ChildProcess::spawn(
            {"/bin/sh", {"-c", "cd '" + folder.string() + "' && { " + command + "; } 2>/dev/null"}, {"PATH=/usr/bin:/bin"}},
            [&](std::string_view bytes) {
                std::lock_guard guard(lock);
                result.output.append(bytes);
            },
            [&](int status) { exited.set_value(status); }, exits);
        // Blocks, with no time limit, until the exit handler delivers the status.
        result.status = exited.get_future().get();
    }
    return result;
}

TEST(APIPanelExamplesTest, EveryExampleSucceedsAgainstTheServer) {
    SerialQueue main("test.main");
    const auto record = std::make_shared<testing::PhoneRecord>();
    LocalAPIServer::Options options;
    options.mainExecutor = &main;
    options.phoneFactory = testing::fakePhoneFactory(record);
    options.docsCandidates = std::vector<std::filesystem::path>{};
    LocalAPIServer server(options);
    const auto control = testing::idleControlClient();
    server.slots().controlProvider = [control] { return control; };
    // Port 0 lets the system pick a free one; the snippets get it later from boundPort().
    server.start(0);
    ASSERT_TRUE(server.isRunning());
    const testing::TempDir folder;

    struct Case {
        const char* name;
        // What the phone was asked, if anything.
        const char* phoneCall;
    };
    // Same order as the panel's endpoints, since the two are paired by index. A null phoneCall
    // means the phone must not be asked at all.
    const std::vector<Case> cases{{"Server Status", nullptr},          {"Type Text", "type Hello from Tessaray reset"},
                                  {"Open App", "open Settings"},       {"Tap Screen", "tap 0.5 0.5"},
                                  {"Press Home", "home"},              {"Frame Grab", nullptr}};
    const auto& endpoints = DeviceAPIPanel::endpoints();
    // Stops here if the panel gains or loses an example, before the loop indexes both lists.
    ASSERT_EQ(endpoints.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        const auto& endpoint = endpoints[index];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(endpoint.name, c.name);
        // The record grows across cases, so each is judged by its increase: Type Text goes from 0
        // calls to 1, Open App from 1 to 2.
        const std::size_t callsBefore = record->snapshot().size();
        const ShellResult result = runInShell(endpoint.curlSnippet(server.boundPort()), folder.path());
        ASSERT_EQ(result.status, 0) << result.output;
        // This example leaves its result in a file in the shell's working folder, so there is no
        // JSON reply to check. A missing file reads as empty and fails the size check.
        if (endpoint.name == "Frame Grab") {
            std::ifstream file(folder.file("frame.jpg"), std::ios::binary);
            const std::string jpeg{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            ASSERT_GE(jpeg.size(), 2u);
            // FF D8 is the marker that opens a JPEG.
            EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
            continue;
        }
        // With exceptions turned off, bad JSON yields a discarded value, which is_object()
        // rejects, and the raw output is shown.
        const auto reply = nlohmann::json::parse(result.output, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << result.output;
        // A missing "ok" counts as false. Exit status 0 alone is not enough, as curl by default
        // also returns it for HTTP error replies.
        EXPECT_EQ(reply.value("ok", false), true) << result.output;
        const auto calls = record->snapshot();
        if (c.phoneCall) {
            // Must hold before back() is used, which needs a nonempty list.
            ASSERT_EQ(calls.size(), callsBefore + 1);
            EXPECT_EQ(calls.back(), c.phoneCall);
        } else {
            EXPECT_EQ(calls.size(), callsBefore);
        }
    }
    server.stop();
}

}  // namespace
}  // namespace tessaray
