/*
 * Serves the studio page from a local API wired to a loopback engine server and a settable phone
 * screen, then drives it from Chromium through a Node child process. A test sets the screen, runs
 * a scenario and judges the JSON on the script's last output line. Input that reached the engine
 * is read separately, by polling the requests it recorded. The screen sits behind a mutex, shared
 * by the test and the API's frame provider.
 */
#include "StudioBrowserFixture.h"

#include "Support/ChildProcess.h"
#include "Support/Environment.h"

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

std::optional<std::string> studioBrowserMissing() {
    if (!std::filesystem::exists(chromium) || !std::filesystem::exists(node) ||
        !std::filesystem::exists(nodeFolder / "node_modules" / "playwright-core"))
        return "no Chromium, Node or playwright-core: run scripts/install-deps";
    return std::nullopt;
}

void StudioBrowserTest::SetUp() {
    // GTEST_SKIP returns from here, so on a skipped run `api` stays null and `port` stays 0.
    if (const auto missing = studioBrowserMissing()) GTEST_SKIP() << *missing;
    api = std::make_unique<ServiceHarness>();
    api->control = ControlClient::create(engine.baseURL());
    api->service->installHandlers({});
    LocalAPIService::Providers providers;
    providers.control = [control = api->control] { return control; };
    providers.touchMode = [] { return TouchMap::Mode::portrait; };
    providers.status = [] { return nlohmann::json{{"connected", true}}; };
    // The lambda shares ownership of the screen, and answers nullopt until showOnPhone() has
    // stored a frame.
    providers.latestFrame = [screen = screen_]() -> std::optional<PixelBuffer> {
        std::lock_guard lock(screen->mutex);
        return screen->frame;
    };
    api->service->installProviders(std::move(providers));
    port = api->listen();
    ASSERT_NE(port, 0);
}

StudioBrowserTest::Feed::Feed(std::chrono::milliseconds interval, std::function<void()> work)
    : thread_([this, interval, work = std::move(work)] {
          std::unique_lock lock(mutex_);
          while (!stopping_) {
              // The lock is dropped while `work` runs, so the destructor can set the flag
              // meanwhile. The first call comes at once, and the interval counts from the end of
              // one call to the start of the next.
              lock.unlock();
              work();
              lock.lock();
              stop_.wait_for(lock, interval, [this] { return stopping_; });
          }
      }) {}

StudioBrowserTest::Feed::~Feed() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    // Waits out a call in progress, so whatever `work` captured by reference must outlive the
    // Feed.
    thread_.join();
}

void StudioBrowserTest::showOnPhone(PixelBuffer frame) {
    std::lock_guard lock(screen_->mutex);
    screen_->frame = std::move(frame);
}

std::vector<StudioBrowserTest::EngineInput> StudioBrowserTest::engineInput() const {
    std::vector<EngineInput> input;
    // With exceptions off, a body that is not JSON becomes a discarded value; check is_object()
    // before reading its fields.
    for (const auto& request : engine.requests())
        input.push_back({request.path, nlohmann::json::parse(request.body, nullptr, false), request.receivedAt});
    return input;
}

std::vector<StudioBrowserTest::EngineInput> StudioBrowserTest::engineInputOnce(
    const std::function<bool(const std::vector<EngineInput>&)>& complete, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto input = engineInput();
    while (!complete(input) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        input = engineInput();
    }
    // After a timeout this is simply the last reading, so the caller still has to check it.
    return input;
}

nlohmann::json StudioBrowserTest::runScenario(const std::string& name, const nlohmann::json& options) {
    return runStudioScenario(name, studioURL(), options);
}

nlohmann::json runStudioScenario(const std::string& name, const std::string& url, const nlohmann::json& options,
                                 const std::string& netns) {
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    SerialQueue exits("tessaray.test.browser");
    std::string program = node;
    std::vector<std::string> arguments{(nodeFolder / "studio-browser.mjs").string(), name, url, options.dump()};
    if (!netns.empty()) {
        // With netns "a" the command becomes `ip netns exec a /usr/bin/node studio-browser.mjs
        // ...`.
        arguments.insert(arguments.begin(), {"netns", "exec", netns, node});
        program = "/usr/sbin/ip";
    }
    const auto child = ChildProcess::spawn(
        {program, arguments, Environment::childEnvironment({{"TESSARAY_CHROMIUM", chromium}})},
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
    // For "log\n{}\n", end is 5 and start is 3, so substr(4, 2) gives "{}". Without an earlier
    // newline start is npos, and end - start wraps round to end + 1, the full length.
    const auto start = end == std::string::npos ? std::string::npos : text.find_last_of('\n', end);
    const std::string last = end == std::string::npos ? "" : text.substr(start == std::string::npos ? 0 : start + 1, end - start);
    auto result = nlohmann::json::parse(last, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << text;
    return result.is_discarded() ? nlohmann::json() : result;
}

}  // namespace tessaray::testing
