#pragma once

#include "ControlKit/PhoneInput.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/Mirror/KeyDecision.h"
#include "TessarayApp/Mirror/KeyEventFacts.h"
#include "TessarayApp/Mirror/MirrorRecorder.h"
#include "TessarayApp/Mirror/PasteLine.h"
#include "TessarayApp/Mirror/TouchMap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// The mirror view's input handling without its widget: mouse presses, drags and releases, the
// scroll wheel as a one-finger swipe, and keys, turned into phone touches and keys, mirrored to
// the workflow recorder and shown with the touch indicator. Main thread.
class ComposeSequence;

class MirrorInput {
public:
    // What the input handling asks of and does to its view.
    class View {
    public:
        virtual ~View() = default;
        virtual Size viewSize() const = 0;
        // Zero until the first frame size is known.
        virtual Size videoSize() const = 0;
        virtual TouchMap::Mode touchMode() const = 0;
        virtual bool isLiveResizing() const = 0;
        // False while an exclusive owner holds the device.
        virtual bool manualControlAllowed() const = 0;
        virtual void takeFocus() = 0;
        // The touch indicator, in view coordinates.
        virtual void showIndicator(Point at, bool pressing) = 0;
        virtual void fadeIndicator(double afterSeconds) = 0;
        virtual void hideIndicator() = 0;
        virtual void beep() = 0;
        // A short message on the window's status line.
        virtual void showStatus(const std::string& message) = 0;
    };

    struct Dependencies {
        PhoneInput& control;
        View& view;
        // Absent: nothing is recorded.
        MirrorRecorder* recorder = nullptr;
        const Clock& clock;
        // Runs the scroll touch's quiet-time release.
        Executor& mainQueue;
    };

    // Precise scrolling (a trackpad) reports points; a mouse wheel reports notches.
    enum class ScrollUnit { points, notches };

    // One wheel event: deltas in `unit`, positive moving the finger up and to the left;
    // `ended` when the gesture or its momentum has ended.
    struct Scroll {
        Point at;
        double deltaX = 0;
        double deltaY = 0;
        bool ended = false;
        ScrollUnit unit = ScrollUnit::points;
    };

    static constexpr std::uint32_t minimumHoldUs = 140'000;
    static constexpr Nanoseconds scrollQuietTime = std::chrono::milliseconds(140);
    static constexpr double releasedFadeSeconds = 0.15;
    static constexpr int dragMovementThreshold = 64;
    static constexpr double scrollUnit = 40;
    // A wheel notch drags the finger a sixteenth of the screen, about what a notch scrolls on a
    // desktop and well past the distance under which the phone takes a touch for a tap. Wheel
    // fingers also start that far from every edge, so a notch never stops short at an edge nor
    // starts one of the phone's edge swipes.
    static constexpr int wheelNotchTravel = 4096;
    // A wheel's finger stays where it landed this long before it moves: the engine folds a contact
    // into the one still waiting before it, which would move the landing point itself.
    static constexpr Nanoseconds wheelTouchDownHold = std::chrono::milliseconds(20);

    explicit MirrorInput(Dependencies dependencies);
    ~MirrorInput();
    MirrorInput(const MirrorInput&) = delete;
    MirrorInput& operator=(const MirrorInput&) = delete;

    void mouseDown(Point at);
    void mouseDragged(Point at);
    void mouseUp(Point at);
    void scrollWheel(const Scroll& scroll);
    void keyDown(const KeyEventFacts& key);
    void keyUp(const KeyEventFacts& key);
    void focusLost();

    bool hasActiveTouch() const { return activeTouch_; }
    // Releases the touch in progress at its last point, without telling the recorder.
    void cancelActiveTouch();
    // Forgets the held keys, a waiting dead accent and a Compose sequence, and resets the phone's keyboard.
    void resetKeyboard() { resetHeldKeys(); }
    // Pastes the desktop clipboard's text in its turn among the keys (PasteLine::pasteClipboard).
    void pasteClipboard(PasteLine::ClipboardPasted pasted) { control_.pasteClipboard(std::move(pasted)); }

    // The status line when text could not be typed because pasting is switched off.
    static std::string notTypedStatus(const std::string& text);
    // The status line when the phone did not read pasted text in time.
    static std::string notReadStatus(const std::string& text);
    // The line on standard error then: how many characters, never which.
    static std::string notReadLine(std::size_t characters);

private:
    struct HeldKey {
        std::uint16_t usage = 0;
        std::string character;
        std::uint8_t mods = 0;
    };

    bool allowed() const;
    std::optional<TouchMap::TouchPoint> phonePoint(Point at) const;
    std::optional<Point> pictureUV(Point at) const;
    std::uint64_t now() const { return clock_.now(); }
    void updateIndicator(Point at, bool pressing);
    void scrollRelease();
    std::optional<TouchMap::TouchPoint> wheelStart(TouchMap::TouchPoint pointer, int& dX, int& dY);
    void keepWheelTravel(int dX, int dY);
    void moveWheelFinger();
    void scheduleScrollRelease();
    // Forgets a waiting dead accent and a Compose sequence.
    void endComposing();
    void resetHeldKeys();
    int lastX() const;
    int lastY() const;

    // What one key press (or a composed text) sends and records.
    void decide(const KeyEventFacts& key);
    void typeAtOnce(const std::string& text);
    void notRead(const std::string& text);

    // Every touch and key goes through it, so none overtakes a paste before it.
    PasteLine control_;
    View& view_;
    MirrorRecorder* recorder_;
    const Clock& clock_;
    Executor& mainQueue_;

    bool activeTouch_ = false;
    std::uint64_t lastDragSent_ = 0;
    int lastDragX_ = -1;
    int lastDragY_ = -1;
    bool scrollTouchActive_ = false;
    // Wheel travel not sent yet: too short to start a scroll touch (fractions of a notch), or
    // waiting for the finger's landing hold.
    int wheelPendingX_ = 0;
    int wheelPendingY_ = 0;
    bool wheelMovePending_ = false;
    Cancellable wheelMoveWork_;
    Cancellable scrollReleaseWork_;
    std::uint64_t touchPressedAt_ = 0;
    std::map<std::uint16_t, HeldKey> keysDown_;
    // The dead accent waiting for the next key; empty for none.
    std::string pendingAccent_;
    // The Compose key's sequence; made at its first press.
    std::unique_ptr<ComposeSequence> compose_;
};

}  // namespace tessaray
