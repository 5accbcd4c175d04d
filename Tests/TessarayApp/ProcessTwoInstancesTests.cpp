// Two phones and two applications started as a user starts them, on one user's HOME, config and
// runtime folders, each with its own API port and nothing else set: each application drives its
// own phone through an engine and files of its own, before and after the other's engine restarts
// and after the other quits; each reads its own frames; a third on a port already taken does not
// announce the other's studio; a link at the first instance's lock sends neither to its files.
#include "RunningProgramFixture.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>

namespace tessaray::testing {
namespace {

constexpr const char* secondUdid = "00008110-0000000000000002";

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The width a PNG's header gives; 0 for bytes that are no PNG.
std::uint32_t pngWidth(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return 0;
    std::uint32_t width = 0;
    for (int i = 16; i < 20; ++i) width = width << 8 | static_cast<unsigned char>(bytes[i]);
    return width;
}

class ProcessTwoInstancesTest : public RunningProgramTest {
protected:
    ProcessTwoInstancesTest() { launchAtSetUp_ = false; }
    void TearDown() override {
        for (auto* program : {&first_, &second_}) {
            if (*program) (*program)->terminate(10s);
        }
        RunningProgramTest::TearDown();
    }

    // The engine that the program's output names last.
    static std::optional<pid_t> lastEngine(Output& output) {
        const std::string text = output.snapshot();
        const std::size_t at = text.rfind("TunnelSession engine=TessarayEngine pid=");
        if (at == std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::stoi(text.substr(at + std::string_view("TunnelSession engine=TessarayEngine pid=").size())));
    }
    // A tap through the application at `base` lands on `own` and not on `other`.
    void tapLandsOnItsOwnPhone(const std::string& base, SimulatorProcess& own, SimulatorProcess& other, const std::string& what) {
        SCOPED_TRACE(what);
        const std::int64_t ownSince = lastSequence(own);
        const std::int64_t otherSince = lastSequence(other);
        const json answer = postJSON(base + "/v1/tap", R"({"x":0.3,"y":0.6})");
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        std::vector<json> touches;
        eventually(
            [&] {
                touches = kindSince(own, "hid.touch", ownSince);
                return !touches.empty() && touches.back()["phase"] == "release";
            },
            10s);
        ASSERT_FALSE(touches.empty()) << "the tap did not reach its own phone";
        EXPECT_EQ(touches.back()["phase"], "release");
        EXPECT_TRUE(kindSince(other, "hid.touch", otherSince).empty()) << "the tap reached the other phone";
    }
    static std::int64_t lastSequence(SimulatorProcess& simulator) {
        const auto entries = eventsSince(simulator, 0);
        return entries.empty() ? 0 : entries.back()["seq"].get<std::int64_t>();
    }
    static std::vector<json> kindSince(SimulatorProcess& simulator, const std::string& kind, std::int64_t since) {
        std::vector<json> found;
        for (const auto& entry : eventsSince(simulator, since))
            if (entry["kind"] == kind) found.push_back(entry);
        return found;
    }
    // The width of the frame file the application at `base` names.
    static std::pair<std::string, std::uint32_t> frameFile(const std::string& base) {
        const json frame = json::parse(curl({base + "/v1/frame?format=png&maxw=0"}), nullptr, false);
        if (!frame.is_object() || !frame["path"].is_string()) return {frame.dump(), 0};
        const std::string path = frame["path"].get<std::string>();
        return {path, pngWidth(contents(path))};
    }

    // The second phone, then both applications as a user starts them (the second once the first
    // shows its phone), each connected to its own phone and driving it alone.
    void launchBoth() {
        // The phones differ in identifier and in size, so that a frame tells whose it is.
        secondPhone_ = startSimulator(secondPhoneFolder_, {"--udid", secondUdid, "--width", "430", "--height", "932"});
        firstPort_ = freeLoopbackPortPair();
        const int secondPort = freeLoopbackPortPair();
        first_ = launchAsAUser(folder_, folder_, *simulator_, SimulatorProcess::udid, firstPort_, firstOutput_);
        firstBase_ = printedBase(firstOutput_);
        ASSERT_EQ(awaitThePhone(firstBase_)["connected"], true) << firstOutput_.snapshot();
        second_ = launchAsAUser(folder_, secondPhoneFolder_, *secondPhone_, secondUdid, secondPort, secondOutput_);
        secondBase_ = printedBase(secondOutput_);
        ASSERT_EQ(secondBase_, "http://127.0.0.1:" + std::to_string(secondPort)) << secondOutput_.snapshot();
        ASSERT_EQ(awaitThePhone(secondBase_)["connected"], true) << secondOutput_.snapshot();

        tapLandsOnItsOwnPhone(firstBase_, *simulator_, *secondPhone_, "the first application");
        tapLandsOnItsOwnPhone(secondBase_, *secondPhone_, *simulator_, "the second application");
    }

    TempDir secondPhoneFolder_;
    std::unique_ptr<SimulatorProcess> secondPhone_;
    int firstPort_ = 0;
    std::string firstBase_, secondBase_;
    // Before the programs, so that what they still print while TearDown ends them has a place.
    Output firstOutput_, secondOutput_;
    std::unique_ptr<ChildProcess> first_, second_;
};

TEST_F(ProcessTwoInstancesTest, TwoApplicationsOnOneUsersFoldersEachDriveTheirOwnPhone) {
    if (IsSkipped()) return;
    launchBoth();
    if (HasFatalFailure()) return;

    // Each reads its own phone's frames, from a file of its own: the second phone is the wider.
    for (int round = 0; round < 10; ++round) {
        const auto [firstPath, firstWidth] = frameFile(firstBase_);
        const auto [secondPath, secondWidth] = frameFile(secondBase_);
        ASSERT_NE(firstPath, secondPath);
        ASSERT_GT(firstWidth, 0u) << firstPath;
        EXPECT_LT(firstWidth, secondWidth) << firstPath << " " << secondPath;
    }

    // A third application on the first one's port cannot listen there, and says so rather than
    // send its user to the first one's studio.
    Output thirdOutput;
    TempDir noPhone;
    auto third = launchAsAUser(folder_, noPhone, *simulator_, "", firstPort_, thirdOutput);
    EXPECT_EQ(waitFor(thirdOutput, R"(==> Dez Evorir Ezizez not served: port (\d+) could not be listened on\n)", 30s),
              std::to_string(firstPort_))
        << thirdOutput.snapshot();
    EXPECT_EQ(thirdOutput.snapshot().find("==> Dez Evorir Ezizez active at"), std::string::npos) << thirdOutput.snapshot();
    third->terminate(10s);
    EXPECT_EQ(third->exitStatus(), 0) << thirdOutput.snapshot();

    // The first one's engine dies and is started again: it takes nothing of the second's.
    const std::optional<pid_t> firstEngine = lastEngine(firstOutput_);
    ASSERT_TRUE(firstEngine) << firstOutput_.snapshot();
    ASSERT_EQ(::kill(*firstEngine, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return lastEngine(firstOutput_) != firstEngine; }, 30s)) << firstOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(firstBase_)["connected"], true) << firstOutput_.snapshot();
    tapLandsOnItsOwnPhone(secondBase_, *secondPhone_, *simulator_, "the second application, after the first one's engine restarted");
    tapLandsOnItsOwnPhone(firstBase_, *simulator_, *secondPhone_, "the first application, with its new engine");

    // The second instance's files, as its session file names them.
    const json secondSession = json::parse(contents(folder_.file("tessaray/tessaray_rsd-2.json")), nullptr, false);
    ASSERT_TRUE(secondSession.is_object()) << "no session file of the second instance";

    // The first quits: the second stays whole.
    first_->terminate(10s);
    EXPECT_EQ(first_->exitStatus(), 0) << firstOutput_.snapshot();
    first_.reset();
    for (const char* socket : {"hid_socket", "video_socket"}) {
        EXPECT_TRUE(std::filesystem::is_socket(secondSession[socket].get<std::string>())) << socket;
    }
    EXPECT_EQ(json::parse(curl({secondBase_ + "/v1/status"}))["connected"], true);
    tapLandsOnItsOwnPhone(secondBase_, *secondPhone_, *simulator_, "the second application, after the first quit");
}

// A link where the first instance's lock belongs, whatever it points at, is passed over, said once
// by each: the two applications take the next two slots, with files of their own, and each drives
// its own phone.
TEST_F(ProcessTwoInstancesTest, ALinkAtTheFirstInstancesLockIsPassedOver) {
    if (IsSkipped()) return;
    const std::string folder = folder_.file("tessaray");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(folder_.file("elsewhere").c_str(), (folder + "/tessaray_app.lock").c_str()), 0);
    launchBoth();
    if (HasFatalFailure()) return;
    for (Output* output : {&firstOutput_, &secondOutput_})
        EXPECT_NE(output->snapshot().find("Tessaray: passing over instance slot 1 (cannot open " + folder + "/tessaray_app.lock: "),
                  std::string::npos)
            << output->snapshot();
    for (const char* session : {"tessaray_rsd-2.json", "tessaray_rsd-3.json"})
        EXPECT_TRUE(json::parse(contents(folder + "/" + session), nullptr, false).is_object()) << session;
    EXPECT_FALSE(std::filesystem::exists(folder_.file("elsewhere")));
}

}  // namespace
}  // namespace tessaray::testing
