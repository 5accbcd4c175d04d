#pragma once

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Agent/AgentPhoneObservation.h"
#include "TessarayApp/Agent/AgentRecognizedText.h"
#include "TessarayApp/AgentApp/AgentAppHost.h"
#include "TessarayApp/AgentApp/AgentScreenSample.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaray {

// The agent's view of the phone: each step's observation of the newest screen-capture frame
// (its size, its text rows with their coordinates, optionally a JPEG, a frame id and the trusted
// foreground app), and the screen of the last observation, which the executor acts against.
//
// Callable from any task; it goes to the main thread to read the capture's stamp and take the
// frame. Recognition, encoding and thumbnails run on the worker executor; an observation that is
// stopped gives up its recognition and encoding at once, and one whose reading outlasts its bound
// gives the reading up (they end early on their own, and their results are dropped).
class AgentObservationSource {
public:
    struct Latest {
        AgentScreenSample screen;
        std::vector<AgentRecognizedText> rows;
    };
    // The text rows of a frame, at most 48; throws when recognition fails or `stop` ends it. It
    // may run on after its observation was stopped, so it holds nothing of the source.
    using Recognizer = std::function<std::vector<AgentRecognizedText>(const PixelBuffer& frame, std::stop_token stop)>;

    static constexpr std::uint64_t freshForNs = 999'999'999;
    static constexpr int maximumRows = 48;
    // The bound of an observation's reading of the screen's text, from the moment it asks for it:
    // on a loaded machine a reading can take many times its usual few hundred milliseconds, and
    // the recogniser may still be loading or busy, and a step is not held up for longer. The
    // default recogniser is given it for both of its readings too (the first reading's lines
    // stand when the second runs out; none, when the first does).
    static constexpr std::chrono::milliseconds recognitionTimeLimit{6000};

    // `main` is the main thread's executor, whose clock stamps the capture's frames.
    // Default recogniser: the shared screen OCR.
    AgentObservationSource(std::shared_ptr<AgentAppHost> host, Executor& main, Executor& workers,
                           Recognizer recognize = {});

    // Throws AgentIntegrationError (staleCapture, noLiveFrame) or AgentFrameEncodingError.
    Task<AgentPhoneObservation> makeAgentObservation(bool includeScreenshot);
    // The newest frame's screen; none without a frame or when it cannot be read.
    Task<std::optional<AgentScreenSample>> currentScreen();
    std::optional<Latest> latest() const;
    // What the observation under way is doing, for the panel; none between observations.
    std::optional<std::string> phase() const;

    static constexpr const char* takingFrame = "Taking the newest frame";
    static constexpr const char* readingText = "Reading the screen's text";
    static constexpr const char* encodingScreenshot = "Encoding the screenshot";
    static constexpr const char* askingForegroundApp = "Asking the phone for its foreground app";

    // A capture frame younger than one second exists. The age is taken after the stamp was
    // read, and a stamp newer than that reading counts as age 0. Throws noLiveFrame once the
    // controller is gone. Main thread.
    bool isCaptureFresh() const;
    static bool isFresh(std::uint64_t lastCaptureNs, std::uint64_t nowNs);

    // The observation's text from the frame size, the size note and the rows' prompt block.
    static std::string observationText(AgentFrameEncoder::PixelSize source, const std::string& sizeNote,
                                       const std::vector<AgentRecognizedText>& rows);
    // Lower-case hexadecimal without leading zeros.
    static std::string frameID(std::uint64_t quantizedSampleHash);
    // The foreground app when the report is available, fresh and names a bundle identifier.
    static std::optional<AgentForegroundApp> trustedForegroundApp(const ControlForegroundAppStatus& status);

private:
    struct Prepared {
        AgentPhoneObservation observation;
        Latest latest;
    };
    Task<std::optional<PixelBuffer>> newestFrame();
    // The frame's text rows; none when recognition failed, since a screen without rows is still
    // worth observing.
    static std::vector<AgentRecognizedText> readRows(const Recognizer& recognize, const PixelBuffer& frame,
                                                     std::stop_token stop);
    static Prepared prepare(const PixelBuffer& frame, bool includeScreenshot, std::vector<AgentRecognizedText> rows);

    const std::shared_ptr<AgentAppHost> host_;
    Executor& main_;
    Executor& workers_;
    const Recognizer recognize_;
    mutable std::mutex latestLock_;
    std::optional<Latest> latest_;
    std::atomic<const char*> phase_{nullptr};
};

}  // namespace tessaray
