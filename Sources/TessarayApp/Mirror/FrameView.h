#pragma once

#include "ControlKit/PhoneInput.h"
#include "DezuzOro/LatencyWindow.h"
#include "DezuzOro/RingBinding.h"
#include "Platform/Desktop/Beeper.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/SharedMapping.h"
#include "TessarayApp/Mirror/MirrorRecorder.h"
#include "TessarayApp/Mirror/MirrorStreamSink.h"
#include "TessarayApp/Mirror/TouchMap.h"

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

class MirrorInput;
class MirrorRenderer;
class RoundedCornerMask;
class TouchIndicatorOverlay;

// The mirror view: draws the phone's picture from the screen capture or the engine's ring, feeds
// the live streams, and turns the user's mouse, wheel and keys on the picture into phone input.
class FrameView final : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        // Where input goes; required.
        std::shared_ptr<PhoneInput> control;
        // Absent: the OpenGL renderer when the platform draws with OpenGL on a graphics processor,
        // else the raster one.
        std::shared_ptr<MirrorRenderer> renderer;
        // Absent: nothing is recorded.
        MirrorRecorder* recorder = nullptr;
        // Absent: refusals make no sound.
        Beeper* beeper = nullptr;
        // Defaults: SystemClock::shared() and MainExecutor::get().
        const Clock* clock = nullptr;
        Executor* mainQueue = nullptr;
    };

    // One engine frame handed to the view to draw. It holds its ring's mapping, so its pixels stay
    // mapped until it has been drawn or dropped.
    struct PendingFrame {
        int slot = 0;
        std::uint32_t seq = 0;
        std::uint64_t producedNs = 0;
        SharedMapping mapping;
    };

    explicit FrameView(Dependencies dependencies, QWidget* parent = nullptr);
    ~FrameView() override;
    FrameView(const FrameView&) = delete;
    FrameView& operator=(const FrameView&) = delete;

    // Asked before input (absent: allowed), installed by the controller. Main thread.
    std::function<bool()> manualControlAllowed;
    // Whether the user is resizing the window right now. Main thread.
    std::function<bool()> isLiveResizing;
    // Shows a message on the window's status line (absent: none). Main thread.
    std::function<void(const std::string& message)> showStatusMessage;

    // Engine ring geometry; the video reader's thread.
    void bind(const RingBinding& binding);
    // The engine frame to draw next, replacing one not drawn yet; then tickFrame(). Its picture is
    // copied for the outputs and fed to the live streams. Any thread.
    void setPending(PendingFrame frame);
    // Asks for one draw; any number of ticks before it runs give one draw. Any thread.
    void tickFrame();
    // Called with an engine frame's sequence number and production time once its pixels have
    // been uploaded, or at once when it cannot be drawn. Replaceable from any thread; a frame is
    // acknowledged through the callback in force when it was handed over.
    void setOnDisplayed(std::function<void(std::uint32_t seq, std::uint64_t producedNs)> callback);

    // One screen-capture frame; the capture's frame queue.
    void present(const PixelBuffer& frame);
    // The live streams, fed from the frames of the road shown; absent: none. Any thread.
    void setStreamSink(std::shared_ptr<MirrorStreamSink> sink);

    // The picture the view shows, for screenshots, the local API and the agent: the newest
    // capture frame while the capture's picture is shown, else the newest engine frame. Any thread.
    std::optional<PixelBuffer> lastPixelBuffer() const;
    // While the engine's picture is shown (the capture has gone stale, or there is none): when
    // its newest frame came, on the view's clock. Any thread.
    std::optional<std::uint64_t> shownEnginePictureNs() const;
    // Frames per second of the last completed second. Any thread.
    double fps() const;
    // From an engine frame's production to its draw, in milliseconds.
    LatencyWindow& presentLatency() { return presentLatency_; }
    // The engine's slots are drawn without a processor copy, or a capture frame was shown.
    bool zeroCopySlots() const;
    // Set by the first capture frame presented; from then on the view draws each new capture
    // picture as it comes.
    bool continuousCapture() const;

    // Main thread.
    Size videoSize() const { return videoSize_; }
    void setVideoSize(Size size) { videoSize_ = size; }
    TouchMap::Mode touchMode() const { return touchMode_; }
    void setTouchMode(TouchMap::Mode mode) { touchMode_ = mode; }
    // Where normalised picture coordinates lie in the view; none without a usable picture.
    std::optional<Point> contentPoint(double x, double y) const;
    TouchIndicatorOverlay* touchIndicator() const { return touchIndicator_; }
    // The picture is clipped to the view's rounded corners; `outside` is what lies behind them.
    void setRoundedCorners(double radius, const QColor& outside);

    // A mouse or scroll touch is in progress. Main thread.
    bool hasActiveTouch() const;
    // Releases the touch in progress at its last point, without telling the recorder.
    void cancelActiveTouch();
    // Forgets the keys held on the phone and resets its keyboard.
    void resetHeldKeys();
    // Pastes the desktop clipboard's text in its turn among the keys typed on the view; `pasted`
    // hears the text, none when there was none.
    void pasteClipboard(std::function<void(const std::optional<std::string>& text)> pasted);

    // TESSARAY_CAPTURE_SLOTS as given (null when unset): 6 unless it is a decimal integer
    // (optional sign, 64-bit range), else n brought into 4...64.
    static int captureSlotCount(const char* value);
    // The environment's value, read once.
    static int captureSlotCount();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Input (FrameViewInput.cpp).
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Builds the input handling and the touch indicator (FrameViewInput.cpp).
    void setUpInput();

    Dependencies dependencies_;
    Size videoSize_;
    TouchMap::Mode touchMode_ = TouchMap::Mode::portrait;
    LatencyWindow presentLatency_{512};
    TouchIndicatorOverlay* touchIndicator_ = nullptr;
    RoundedCornerMask* cornerMask_ = nullptr;
    // Made by setUpInput(); shared so that this header needs no complete type.
    std::shared_ptr<MirrorInput> input_;
    // The rendering state (FrameView.cpp).
    struct Rendering;
    std::unique_ptr<Rendering> rendering_;
};

}  // namespace tessaray
