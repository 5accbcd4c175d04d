/*
 * Turns the newest capture frame into what the agent is told about the phone. An observation takes
 * the frame on the main thread, reads its text and encodes it on the workers, asks the engine for
 * the foreground app, and only then stores the screen and rows that latest() hands out. Failed
 * recognition or a failed app report merely leaves its part out, while a missing or stale frame, a
 * failed encoding or a stop ends the observation. The work sent to the workers holds copies of
 * what it needs, because it may outlive the observation that started it.
 */
#include "TessarayApp/AgentApp/AgentObservationSource.h"

#include "Support/NumberText.h"
#include "Support/OnQueue.h"
#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/Agent/AgentScreenOCR.h"
#include "TessarayApp/AgentApp/AgentFrameWork.h"

#include <QByteArray>

#include <charconv>

namespace tessaray {

AgentObservationSource::AgentObservationSource(std::shared_ptr<AgentAppHost> host, Executor& main, Executor& workers,
                                               Recognizer recognize)
    : host_(std::move(host)),
      main_(main),
      workers_(workers),
      recognize_(recognize ? std::move(recognize) : [](const PixelBuffer& frame, std::stop_token stop) {
          return AgentScreenOCR::shared().recognize(frame, maximumRows, std::move(stop), recognitionTimeLimit);
      }) {}

bool AgentObservationSource::isFresh(std::uint64_t lastCaptureNs, std::uint64_t nowNs) {
    // The comparison guards the unsigned subtraction, which would wrap to a huge age if a frame
    // arrived after the stamp was taken. A stamp of 0 means no frame yet and is never fresh. An
    // age of 999,999,999 ns passes and 1,000,000,000 ns does not.
    const std::uint64_t age = nowNs > lastCaptureNs ? nowNs - lastCaptureNs : 0;
    return lastCaptureNs != 0 && age <= freshForNs;
}

bool AgentObservationSource::isCaptureFresh() const {
    const auto stamp = host_->lastCaptureNs();
    if (!stamp) throw AgentIntegrationError(AgentIntegrationError::Kind::noLiveFrame);
    return isFresh(*stamp, main_.clock().now());
}

std::string AgentObservationSource::observationText(AgentFrameEncoder::PixelSize source, const std::string& sizeNote,
                                                    const std::vector<AgentRecognizedText>& rows) {
    return "Screen source: " + decimalText(source.width) + "x" + decimalText(source.height) + "; " + sizeNote +
           ".\nCoordinates below use normalized top-left origin and can be tapped directly.\nVisible text:\n" +
           AgentScreenOCR::promptText(rows);
}

std::string AgentObservationSource::frameID(std::uint64_t quantizedSampleHash) {
    // A 64-bit value has at most 16 hexadecimal digits, so the conversion always fits. 255 gives
    // "ff" and 0 gives "0".
    char digits[17];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, quantizedSampleHash, 16).ptr);
}

std::optional<AgentForegroundApp> AgentObservationSource::trustedForegroundApp(const ControlForegroundAppStatus& status) {
    if (!status.available || !status.fresh || !status.bundleIdentifier) return std::nullopt;
    // Trimmed before the empty check, so an identifier of nothing but white space counts as none.
    const std::string identifier(trimWhitespaceAndNewlines(*status.bundleIdentifier));
    if (identifier.empty()) return std::nullopt;
    return AgentForegroundApp{status.name, identifier, status.state};
}

// The work of each await below is a named local: GCC 12 destroys a lambda temporary with captures
// twice when it is made inside a co_await expression.

Task<std::optional<PixelBuffer>> AgentObservationSource::newestFrame() {
    auto read = [host = host_] { return host->newestFrame(); };
    auto frame = co_await callOnQueue(main_, std::move(read));
    co_return frame;
}

std::vector<AgentRecognizedText> AgentObservationSource::readRows(const Recognizer& recognize, const PixelBuffer& frame,
                                                                 std::stop_token stop) {
    // Catching everything here hides no stop request: that ends the caller's await through the
    // continuation, whatever this returns.
    try {
        return recognize(frame, std::move(stop));
    } catch (...) {
        return {};
    }
}

AgentObservationSource::Prepared AgentObservationSource::prepare(const PixelBuffer& frame, bool includeScreenshot,
                                                                 std::vector<AgentRecognizedText> rows) {
    Prepared prepared;
    prepared.latest.rows = std::move(rows);
    // The rows were moved into the result just above, so the parameter is no longer usable and the
    // text below is built from this reference.
    const auto& rowsRead = prepared.latest.rows;
    std::string sizeNote;
    if (includeScreenshot) {
        const auto encoded = AgentFrameEncoder::shared().encode(frame, {720, 1280, 0.68});
        const QByteArray jpeg(reinterpret_cast<const char*>(encoded.jpegData.data()),
                              static_cast<qsizetype>(encoded.jpegData.size()));
        prepared.observation.imageDataURL = "data:image/jpeg;base64," + jpeg.toBase64().toStdString();
        sizeNote = decimalText(encoded.encodedSize.width) + "x" + decimalText(encoded.encodedSize.height) + " JPEG attached";
        // The encoder's own fingerprint is passed on, so the stored screen and the frame id derive
        // from the same encoding.
        prepared.latest.screen = AgentScreenSample::of(frame, encoded.fingerprint);
    } else {
        sizeNote = "screenshot sharing disabled; use OCR coordinates";
        prepared.latest.screen = AgentScreenSample::of(frame);
    }
    const auto& fingerprint = prepared.latest.screen.fingerprint;
    prepared.observation.text = observationText(fingerprint.sourceSize, sizeNote, rowsRead);
    prepared.observation.frameID = frameID(fingerprint.quantizedSampleHash);
    return prepared;
}

std::optional<std::string> AgentObservationSource::phase() const {
    // Loaded once, so the test and the conversion see the same pointer even if the observation
    // moves on in between. The pointers are to string literals, which stay valid on any thread.
    const char* phase = phase_.load();
    return phase ? std::optional<std::string>(phase) : std::nullopt;
}

Task<AgentPhoneObservation> AgentObservationSource::makeAgentObservation(bool includeScreenshot) {
    // Clears the phase on every way out, exceptions and cancellation included, so that the panel
    // does not go on showing a step that has ended.
    struct PhaseReset {
        std::atomic<const char*>& phase;
        ~PhaseReset() { phase = nullptr; }
    } reset{phase_};
    phase_ = takingFrame;
    // Both read on the main thread, where the controller's hooks may drop the last hold on it.
    auto read = [this] {
        if (!isCaptureFresh()) throw AgentIntegrationError(AgentIntegrationError::Kind::staleCapture);
        return host_->newestFrame();
    };
    const auto frame = co_await callOnQueue(main_, std::move(read));
    if (!frame) throw AgentIntegrationError(AgentIntegrationError::Kind::noLiveFrame);
    phase_ = readingText;
    // Copies the recogniser and the frame instead of capturing this: after a stop or a timeout the
    // reading runs on and may outlast the source.
    auto recognition = [recognize = recognize_, frame = *frame](std::stop_token stop) {
        return readRows(recognize, frame, std::move(stop));
    };
    // The bound holds for the whole reading, the wait for the recogniser (still loading, or busy
    // with a reading given up before) and its layout analysis, which nothing interrupts, included:
    // past it the step goes on without the screen's text, as after a failed recognition.
    auto rows = co_await boundedOnWorkers(workers_, main_, recognitionTimeLimit, std::move(recognition),
                                          std::vector<AgentRecognizedText>{});
    if (includeScreenshot) phase_ = encodingScreenshot;
    auto encoding = [frame = *frame, includeScreenshot, rows = std::move(rows)](std::stop_token) mutable {
        return prepare(frame, includeScreenshot, std::move(rows));
    };
    // The encoding does not look at its stop token. A stop ends this await at once, but the
    // encoding runs to its end and its result is dropped. Unlike a failed reading, an encoding
    // error passes to the caller.
    Prepared prepared = co_await abandonableOnWorkers(workers_, std::move(encoding));
    phase_ = askingForegroundApp;
    try {
        prepared.observation.foregroundApp = trustedForegroundApp(co_await host_->foregroundAppStatus());
    } catch (const CancellationError&) {
        // Rethrown ahead of the catch-all, or a stopped observation would finish as one without an
        // app and replace the stored screen.
        throw;
    } catch (...) {
        // An engine without a usable report simply leaves the app out.
    }
    {
        // Stored last, so an observation that fails or is stopped earlier leaves the previous one
        // in place. The lock covers only the assignment and is never held across an await.
        std::lock_guard lock(latestLock_);
        latest_ = std::move(prepared.latest);
    }
    co_return std::move(prepared.observation);
}

Task<std::optional<AgentScreenSample>> AgentObservationSource::currentScreen() {
    const auto frame = co_await newestFrame();
    if (!frame) co_return std::nullopt;
    auto work = [frame = *frame]() -> std::optional<AgentScreenSample> {
        try {
            // No freshness check is made here, so an old frame still gives a sample. A failure
            // becomes none, as with no frame.
            return AgentScreenSample::of(frame);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto sample = co_await onWorkers(workers_, std::move(work));
    co_return sample;
}

std::optional<AgentObservationSource::Latest> AgentObservationSource::latest() const {
    std::lock_guard lock(latestLock_);
    // Returns a copy made under the lock, so the caller can keep it while a later observation
    // replaces the stored one.
    return latest_;
}

}  // namespace tessaray
