/*
 * Drives the observation source against a scripted screen and checks what it hands over: the text,
 * the optional JPEG, the frame id and the foreground app. Text recognition and the app report may
 * fail without losing the observation, while a stale capture, a missing frame or a failed encoding
 * ends it. The stop test uses a real worker thread, so it waits in real time and pumps the main
 * queue itself.
 */
#include "AgentAppFakes.h"

#include "TessarayApp/Agent/AgentFrameEncodingError.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessaray {
namespace {

using testing::AgentBridgeFixture;
using testing::integrationError;
using testing::screen;

class AgentObservation : public ::testing::Test, protected AgentBridgeFixture {
protected:
    AgentObservation() {
        host->frames = [] { return screen(1); };
        // Makes a capture stamp of 0 at least ten seconds old, and keeps stamps one second back
        // from wrapping below zero.
        clock.advance(std::chrono::seconds(10));
    }
    SpawnedTask<AgentPhoneObservation> observe(bool includeScreenshot) {
        return runToEnd(observations->makeAgentObservation(includeScreenshot));
    }
};

TEST_F(AgentObservation, CaptureFreshnessEndsJustBeforeOneSecond) {
    struct Case {
        const char* name;
        // Worked out at each call from the clock of that moment, so the age stays as given however
        // far `observe` moves the clock.
        std::function<std::uint64_t(std::uint64_t now)> stamp;
        bool fresh;
    };
    const Case cases[] = {
        {"999 999 999 ns old", [](std::uint64_t now) { return now - 999'999'999; }, true},
        {"one second old", [](std::uint64_t now) { return now - 1'000'000'000; }, false},
        {"no frame yet", [](std::uint64_t) { return std::uint64_t{0}; }, false},
        // A frame that arrived after the clock was read is no age at all, not an age that wraps.
        {"newer than the reading", [](std::uint64_t now) { return now + 5; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->captureNs = [&] { return c.stamp(clock.now()); };
        const auto handle = observe(false);
        if (c.fresh) {
            EXPECT_NO_THROW(handle.get());
        } else {
            EXPECT_EQ(integrationError(handle), AgentIntegrationError::Kind::staleCapture);
        }
    }
}

TEST_F(AgentObservation, TextsWithAndWithoutScreenshotAndRows) {
    const std::string coordinates =
        "\nCoordinates below use normalized top-left origin and can be tapped directly.\nVisible text:\n";
    // The center is the corner plus half the size: 0.1 + 0.3 / 2 = 0.250 and 0.2 + 0.05 / 2 =
    // 0.225. Double quotes inside a text become single ones, since the row itself puts the text in
    // double quotes.
    rows = {{"Notes", 0.9f, 0.1, 0.2, 0.3, 0.05}, {"Say \"hi\"", 0.8f, 0.5, 0.5, 0.25, 0.1}};
    auto withRows = observe(false).get();
    EXPECT_EQ(withRows.text, "Screen source: 64x128; screenshot sharing disabled; use OCR coordinates." + coordinates +
                                 "1. \"Notes\" center=(0.250,0.225) box=(0.100,0.200,0.300,0.050)\n"
                                 "2. \"Say 'hi'\" center=(0.625,0.550) box=(0.500,0.500,0.250,0.100)");
    EXPECT_FALSE(withRows.imageDataURL);

    rows.clear();
    const auto withScreenshot = observe(true).get();
    EXPECT_EQ(withScreenshot.text, "Screen source: 64x128; 64x128 JPEG attached." + coordinates + "No readable text detected.");
    ASSERT_TRUE(withScreenshot.imageDataURL);
    EXPECT_TRUE(withScreenshot.imageDataURL->starts_with("data:image/jpeg;base64,/9j/"));
    EXPECT_EQ(withScreenshot.imageDataURL->find('\n'), std::string::npos);
    // The same frame gives the same id either way.
    EXPECT_EQ(withScreenshot.frameID, withRows.frameID);

    // The recognizer now throws; the observation carries on and reads as if the screen held no
    // text.
    recognitionFails = true;
    EXPECT_EQ(observe(false).get().text, "Screen source: 64x128; screenshot sharing disabled; use OCR coordinates." +
                                             coordinates + "No readable text detected.");
}

TEST_F(AgentObservation, LargeFramesAreSentScaledIntoTheirBounds) {
    // Scaled to a height of 1280, the width is 1170 x 1280 / 2532, about 591.47, which gives 591.
    // The 64x128 frames of the other tests keep their size.
    host->frames = [] { return screen(2, 1170, 2532); };
    const auto observation = observe(true).get();
    EXPECT_TRUE(observation.text.starts_with("Screen source: 1170x2532; 591x1280 JPEG attached.\n"));
}

// Zero still gives one digit, and the last value fills all 16 with the top bit set, which a signed
// conversion would turn negative.
TEST(AgentObservationFrameID, LowerCaseHexadecimalWithoutLeadingZeros) {
    EXPECT_EQ(AgentObservationSource::frameID(0), "0");
    EXPECT_EQ(AgentObservationSource::frameID(0x00ABCDEF0123ull), "abcdef0123");
    EXPECT_EQ(AgentObservationSource::frameID(0xFEDCBA9876543210ull), "fedcba9876543210");
}

TEST_F(AgentObservation, ForegroundAppOnlyWhenTheReportIsTrusted) {
    struct Case {
        const char* name;
        bool available;
        bool fresh;
        std::optional<std::string> bundle;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"trusted, trimmed", true, true, " com.apple.mobilenotes\n", "com.apple.mobilenotes"},
        {"not fresh", true, false, "com.apple.mobilenotes", std::nullopt},
        {"not available", false, true, "com.apple.mobilenotes", std::nullopt},
        {"blank identifier", true, true, " \n\t", std::nullopt},
        {"no identifier", true, true, std::nullopt, std::nullopt},
    };
    // The fake host starts with a failing report, so the failure has to be cleared before the
    // cases can be read.
    host->foregroundFailure = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->foreground = {};
        host->foreground.available = c.available;
        host->foreground.fresh = c.fresh;
        host->foreground.bundleIdentifier = c.bundle;
        host->foreground.name = "Notes";
        const auto app = observe(false).get().foregroundApp;
        ASSERT_EQ(app.has_value(), c.expected.has_value());
        if (app) {
            EXPECT_EQ(app->bundleIdentifier, *c.expected);
            EXPECT_EQ(app->displayName, "Notes");
            EXPECT_EQ(app->stateDescription, std::nullopt);
        }
    }
    // An engine without the report still gives an observation.
    host->foregroundFailure = std::make_exception_ptr(ControlClientRequestError::endpointUnavailable("none"));
    EXPECT_FALSE(observe(false).get().foregroundApp);
}

TEST_F(AgentObservation, AFailedObservationKeepsTheLastScreen) {
    rows = {{"Settings", 0.9f, 0.1, 0.1, 0.2, 0.05}};
    observe(false).get();
    const auto kept = observations->latest();
    ASSERT_TRUE(kept);

    // Wraps good pixels in a layout whose last value the encoder does not accept, so the frame
    // arrives but its JPEG fails. The empty release callback captures `tiny` to keep the wrapped
    // pixels alive.
    host->frames = [] {
        auto tiny = screen(3);
        return *PixelBuffer::wrap(const_cast<std::byte*>(tiny.data()), {64, 128, 64 * 4, 0x12345678}, 0, [tiny] {});
    };
    EXPECT_THROW(observe(true).get(), AgentFrameEncodingError);
    host->frames = [] { return std::optional<PixelBuffer>(); };
    EXPECT_EQ(integrationError(observe(false)), AgentIntegrationError::Kind::noLiveFrame);
    EXPECT_EQ(observations->latest()->screen, kept->screen);
    EXPECT_EQ(observations->latest()->rows, kept->rows);

    host->gone = true;
    // A host that is gone reads as no live frame here, whereas the executor reports it as not
    // connected.
    EXPECT_EQ(integrationError(observe(false)), AgentIntegrationError::Kind::noLiveFrame);
}


// A stopped run does not wait for the text recognition of its observation: the observation ends
// at once, the recognition is told to stop and ends on its worker, its result dropped.
TEST(AgentObservationStop, AStoppedObservationGivesUpItsRecognitionAtOnce) {
    VirtualClock clock;
    ManualExecutor main{clock};
    auto host = std::make_shared<testing::FakeAgentHost>(clock);
    host->frames = [] { return screen(1); };
    clock.advance(std::chrono::seconds(10));
    // The flags are written by the worker and read by the test thread. They are declared outside
    // the block below because the recognition refers to them until the pool has joined it.
    std::atomic<bool> started{false};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> ended{false};
    // As long as it is let run, up to half a minute.
    const auto recognize = [&](const PixelBuffer&, std::stop_token stop) {
        started = true;
        // The bound ends the worker even if the stop never arrives; `stopSeen` then stays false
        // and tells the two ends apart.
        for (int waited = 0; waited < 30000 && !stop.stop_requested(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopSeen = stop.stop_requested();
        ended = true;
        return std::vector<AgentRecognizedText>{};
    };
    {
        // The recognition's own worker; joined when it goes, after the recognition has ended.
        WorkerPool workers("test.agent-frames", 1);
        auto observations = std::make_shared<AgentObservationSource>(host, main, workers, recognize);
        auto handle = spawn(main, observations->makeAgentObservation(false));
        // The worker runs by itself, but the observation's own steps on the main thread run only
        // when its queue is pumped.
        for (int i = 0; i < 10000 && !started; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(observations->phase(), AgentObservationSource::readingText);

        handle.cancel();
        // Gives up after about 10 s, well before the recognition's 30 s, so an observation that
        // waited for its recognition would fail here.
        for (int i = 0; i < 10000 && !handle.isDone(); ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(handle.isDone());
        EXPECT_THROW(handle.get(), CancellationError);
        EXPECT_EQ(observations->phase(), std::nullopt);
        // The source may go while its recognition still runs: the recognition holds none of it.
        observations.reset();
    }
    // Leaving the block joined the worker, so both flags are final and need no polling.
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stopSeen);
}

}  // namespace
}  // namespace tessaray
