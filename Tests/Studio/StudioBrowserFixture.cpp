#include "StudioBrowserFixture.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path nodeFolder = std::filesystem::path(TESSARAY_SOURCE_DIR) / "Tests" / "Node";
constexpr const char* chromium = "/usr/bin/chromium";
constexpr const char* node = "/usr/bin/node";

}  // namespace

void StudioBrowserTest::SetUp() {
    if (!std::filesystem::exists(chromium) || !std::filesystem::exists(node) ||
        !std::filesystem::exists(nodeFolder / "node_modules" / "playwright-core"))
        GTEST_SKIP() << "no Chromium, Node or playwright-core: run scripts/install-deps";
    LocalAPIServer::Options options;
    options.mainExecutor = &main;
    options.phoneFactory = fakePhoneFactory(phone);
    server = std::make_unique<LocalAPIServer>(std::move(options));
    ServerLocalAPIService::Options serviceOptions;
    serviceOptions.frameFile = LiveFrameFile(folder.path() / "frames");
    serviceOptions.workflowPlaying = [] { return false; };
    serviceOptions.workflowRecording = [] { return false; };
    service = std::make_unique<ServerLocalAPIService>(*server, std::move(serviceOptions));
    service->installHandlers({});
    LocalAPIService::Providers providers;
    providers.control = [this] { return control; };
    providers.touchMode = [] { return TouchMap::Mode::portrait; };
    providers.status = [] { return nlohmann::json{{"connected", true}}; };
    service->installProviders(std::move(providers));
    service->start(0);
    for (int i = 0; i < 500 && server->boundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port = server->boundPort();
    ASSERT_NE(port, 0);
}

void StudioBrowserTest::TearDown() {
    if (service) service->stop();
    server.reset();
    main.shutdown();
}

nlohmann::json StudioBrowserTest::runScenario(const std::string& name, const nlohmann::json& options) {
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    SerialQueue exits("tessaray.test.browser");
    const auto child = ChildProcess::spawn(
        {node,
         {(nodeFolder / "studio-browser.mjs").string(), name, studioURL(), options.dump()},
         Environment::childEnvironment({{"TESSARAY_CHROMIUM", chromium}})},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        nullptr, exits);
    const bool ended = child->waitForExit(120s);
    if (!ended) child->terminate(5s);
    std::string text;
    {
        std::lock_guard lock(output->first);
        text = output->second;
    }
    EXPECT_TRUE(ended && child->exitStatus() == 0) << name << " did not end well:\n" << text;
    // The answer is the last line; the browser may have written lines of its own before it.
    const auto end = text.find_last_not_of('\n');
    const auto start = end == std::string::npos ? std::string::npos : text.find_last_of('\n', end);
    const std::string last = end == std::string::npos ? "" : text.substr(start == std::string::npos ? 0 : start + 1, end - start);
    auto result = nlohmann::json::parse(last, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << text;
    return result.is_discarded() ? nlohmann::json() : result;
}

}  // namespace tessaray::testing
