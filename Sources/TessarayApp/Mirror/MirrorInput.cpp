/*
 * Turns mouse, wheel and key events on the mirror view into touches and key presses sent through
 * `control_`, and hands them to the recorder when there is one. A mouse drag and a scroll share
 * one finger: `activeTouch_` says it is down, `scrollTouchActive_` that a scroll put it there, and
 * `lastDragX_`/`lastDragY_` hold its last position. A scroll has no button to let go, so a timer
 * on the main queue lifts its finger. Key presses pass through the Compose sequence, then
 * `KeyDecision::of`, and what stays down is kept in `keysDown_` until the desktop key comes up.
 */
#include "TessarayApp/Mirror/MirrorInput.h"

#include "ControlKit/KeyboardTranslator.h"
#include "ControlKit/TessaraySettings.h"
#include "DezuzOro/DeviceScreenCapture.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Support/NumberText.h"
#include "Support/StderrLine.h"
#include "TessarayApp/Mirror/ComposeSequence.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tessaray {
namespace {

// Top of the touch range on both axes; scroll positions are clamped to 0 through this value.
constexpr int maxTouchCoordinate = 65535;

}  // namespace

MirrorInput::MirrorInput(Dependencies dependencies)
    : control_(dependencies.control, dependencies.mainQueue, [this](const std::string& text) { notRead(text); }),
      view_(dependencies.view),
      recorder_(dependencies.recorder),
      clock_(dependencies.clock),
      mainQueue_(dependencies.mainQueue) {}

// Both delayed calls capture `this`, so they are cancelled before the object goes.
MirrorInput::~MirrorInput() {
    scrollReleaseWork_.cancel();
    wheelMoveWork_.cancel();
}

bool MirrorInput::allowed() const { return view_.manualControlAllowed(); }

std::optional<TouchMap::TouchPoint> MirrorInput::phonePoint(Point at) const {
    return TouchMap::norm(at, view_.viewSize(), view_.videoSize(), view_.touchMode());
}

std::optional<Point> MirrorInput::pictureUV(Point at) const {
    return TouchMap::contentUV(at, view_.viewSize(), view_.videoSize());
}

// `cancelActiveTouch` leaves -1 in the last position to mean none; a release sent after that goes
// to 0 instead.
int MirrorInput::lastX() const { return std::max(lastDragX_, 0); }
int MirrorInput::lastY() const { return std::max(lastDragY_, 0); }

void MirrorInput::updateIndicator(Point at, bool pressing) {
    // The setting is read on every call, so turning it off during a touch hides the indicator at
    // the next move.
    if (!TessaraySettings::showTouches()) {
        view_.hideIndicator();
        return;
    }
    view_.showIndicator(at, pressing);
    if (!pressing) view_.fadeIndicator(releasedFadeSeconds);
}

void MirrorInput::mouseDown(Point at) {
    if (!allowed()) {
        view_.beep();
        return;
    }
    // A scroll's finger must be lifted first, since the click is about to take over the same touch
    // state.
    scrollRelease();
    if (view_.isLiveResizing()) return;
    view_.takeFocus();
    // A click ends a dead accent's wait and a Compose sequence, as it would in a desktop text
    // field, whether or not a key is held.
    if (!keysDown_.empty()) {
        // This ends composing too; the other branch spares the phone a keyboard reset when no key
        // is down.
        resetHeldKeys();
    } else {
        endComposing();
    }
    activeTouch_ = true;
    touchPressedAt_ = now();
    const auto point = phonePoint(at);
    // A press that maps to no phone point leaves no touch active, so the drags and the release
    // that follow it are ignored.
    if (!point) {
        activeTouch_ = false;
        return;
    }
    lastDragX_ = point->x;
    lastDragY_ = point->y;
    lastDragSent_ = now();
    control_.touch("contact", point->x, point->y);
    updateIndicator(at, true);
    if (recorder_) {
        if (const auto uv = pictureUV(at)) recorder_->touchDown(uv->x, uv->y);
    }
}

void MirrorInput::mouseDragged(Point at) {
    if (!activeTouch_) return;
    if (!allowed() || view_.isLiveResizing()) {
        cancelActiveTouch();
        return;
    }
    const auto point = phonePoint(at);
    if (!point) return;
    const int movement = std::abs(point->x - lastDragX_) + std::abs(point->y - lastDragY_);
    // The floor of 60 keeps the divisor above zero and the gap at 16,666,666 ns or less; at 120
    // frames a second it is 8,333,333 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(DeviceScreenCapture::captureFPS(), 60));
    const std::uint64_t current = now();
    // A move is dropped only when it is both too soon and too short. The last position stays as it
    // was, so small moves add up against the last point sent until they pass the threshold.
    if (current - lastDragSent_ < static_cast<std::uint64_t>(interval.count()) && movement < dragMovementThreshold) return;
    lastDragSent_ = current;
    lastDragX_ = point->x;
    lastDragY_ = point->y;
    control_.touch("contact", point->x, point->y);
    updateIndicator(at, true);
}

void MirrorInput::mouseUp(Point at) {
    if (!activeTouch_) return;
    if (scrollTouchActive_) {
        scrollRelease();
        return;
    }
    activeTouch_ = false;
    updateIndicator(at, false);
    const auto point = phonePoint(at);
    if (!point) {
        // With no phone point under the pointer, the finger lifts where it was last sent.
        control_.releaseTouch(lastX(), lastY(), minimumHoldUs, touchPressedAt_);
        return;
    }
    lastDragX_ = point->x;
    lastDragY_ = point->y;
    control_.releaseTouch(point->x, point->y, minimumHoldUs, touchPressedAt_);
    if (recorder_) {
        if (const auto uv = pictureUV(at)) recorder_->touchUp(uv->x, uv->y);
    }
}

void MirrorInput::scrollWheel(const Scroll& scroll) {
    if (!allowed()) {
        cancelActiveTouch();
        return;
    }
    const auto point = phonePoint(scroll.at);
    if (!point) return;
    // The mouse button already holds the finger down, so the wheel must not move it.
    if (activeTouch_ && !scrollTouchActive_) return;
    const bool wheel = scroll.unit == ScrollUnit::notches;
    const double unit = wheel ? wheelNotchTravel : scrollUnit;
    // Clamping comes before the cast because converting a double outside int's range is undefined;
    // 1e9 fits in an int.
    int dX = static_cast<int>(std::trunc(std::clamp(scroll.deltaX * unit, -1e9, 1e9)));
    int dY = static_cast<int>(std::trunc(std::clamp(scroll.deltaY * unit, -1e9, 1e9)));
    if (!scrollTouchActive_) {
        // A wheel may not start yet and then only adds to the travel kept; other scrolling puts
        // the finger down at the pointer at once and moves it in this same call.
        auto start = wheel ? wheelStart(*point, dX, dY) : point;
        if (!start) return;
        activeTouch_ = true;
        scrollTouchActive_ = true;
        lastDragX_ = start->x;
        lastDragY_ = start->y;
        control_.touch("contact", start->x, start->y);
        if (recorder_) {
            if (wheel) {
                const Point uv = TouchMap::picturePoint(*start, view_.touchMode());
                recorder_->touchDown(uv.x, uv.y);
            } else if (const auto uv = pictureUV(scroll.at)) {
                recorder_->touchDown(uv->x, uv->y);
            }
        }
        if (wheel) {
            // The landing and the first move are kept apart by `wheelTouchDownHold`; turns that
            // arrive meanwhile are added to the travel kept.
            wheelMovePending_ = true;
            wheelMoveWork_ = mainQueue_.postAfter(wheelTouchDownHold, [this] { moveWheelFinger(); });
        }
    }
    if (wheelMovePending_) {
        keepWheelTravel(dX, dY);
        if (scroll.ended) {
            scrollRelease();
        } else {
            scheduleScrollRelease();
        }
        return;
    }
    // Wide arithmetic: a huge delta must clamp, not wrap.
    const auto moved = [](int from, int by) {
        // The delta is subtracted, so a positive one moves the finger towards 0: from 100 by 300
        // gives 0, and from 65000 by -1000 gives 65535.
        return static_cast<int>(std::clamp<long long>(static_cast<long long>(from) - by, 0, maxTouchCoordinate));
    };
    lastDragX_ = moved(lastDragX_, dX);
    lastDragY_ = moved(lastDragY_, dY);
    control_.touch("contact", lastDragX_, lastDragY_);
    if (scroll.ended) {
        scrollRelease();
    } else {
        scheduleScrollRelease();
    }
}

// Where a wheel's finger goes down, once the wheel has turned a whole notch's travel since the
// last scroll touch; until then the travel is kept and nothing touches the phone. On a start the
// deltas become the whole travel kept.
std::optional<TouchMap::TouchPoint> MirrorInput::wheelStart(TouchMap::TouchPoint pointer, int& dX, int& dY) {
    keepWheelTravel(dX, dY);
    // Measured over both axes together. One whole notch on one axis equals the limit and starts
    // the touch; turns in opposite directions cancel out.
    if (std::hypot(wheelPendingX_, wheelPendingY_) < wheelNotchTravel) return std::nullopt;
    // The travel kept goes out once the finger has landed.
    dX = 0;
    dY = 0;
    // Keeps the landing point a notch away from each edge; from a pointer at 0 the finger could
    // otherwise not move any further towards 0.
    const auto inset = [](std::uint16_t c) {
        return static_cast<std::uint16_t>(std::clamp<int>(c, wheelNotchTravel, maxTouchCoordinate - wheelNotchTravel));
    };
    return TouchMap::TouchPoint{inset(pointer.x), inset(pointer.y)};
}

// Travel is capped at the full touch range either way, which is enough to cross it from any point:
// 65000 plus 1000 is kept as 65535. The cap also keeps the later subtraction within int.
void MirrorInput::keepWheelTravel(int dX, int dY) {
    const auto kept = [](int pending, int by) {
        return static_cast<int>(std::clamp<long long>(static_cast<long long>(pending) + by, -maxTouchCoordinate,
                                                      maxTouchCoordinate));
    };
    wheelPendingX_ = kept(wheelPendingX_, dX);
    wheelPendingY_ = kept(wheelPendingY_, dY);
}

void MirrorInput::moveWheelFinger() {
    // `scrollRelease` can call this ahead of the timer, so the timer is cancelled to keep it from
    // firing later.
    wheelMoveWork_.cancel();
    wheelMoveWork_ = {};
    if (!wheelMovePending_) return;
    wheelMovePending_ = false;
    // Takes the kept travel and zeroes it in one step, so the next scroll touch starts counting
    // afresh.
    lastDragX_ = std::clamp(lastDragX_ - std::exchange(wheelPendingX_, 0), 0, maxTouchCoordinate);
    lastDragY_ = std::clamp(lastDragY_ - std::exchange(wheelPendingY_, 0), 0, maxTouchCoordinate);
    control_.touch("contact", lastDragX_, lastDragY_);
}

void MirrorInput::scheduleScrollRelease() {
    // Each scroll event restarts the wait, so the finger lifts only after `scrollQuietTime`
    // without one.
    scrollReleaseWork_.cancel();
    scrollReleaseWork_ = mainQueue_.postAfter(scrollQuietTime, [this] { scrollRelease(); });
}

void MirrorInput::scrollRelease() {
    // Reached from the timer, a click, a cancel and the end of a scroll; all but the first to
    // arrive do nothing.
    if (!scrollTouchActive_) return;
    // A release right after the landing still moves the finger first: a wheel never taps.
    moveWheelFinger();
    scrollReleaseWork_.cancel();
    scrollReleaseWork_ = {};
    scrollTouchActive_ = false;
    activeTouch_ = false;
    control_.touch("release", lastX(), lastY());
    // With `lastX` and `lastY` holding the lower bound, this check makes the narrowing to 16 bits
    // lossless. The recorded point comes from the finger's position, as the finger has moved away
    // from the pointer.
    if (recorder_ && lastDragX_ <= maxTouchCoordinate && lastDragY_ <= maxTouchCoordinate) {
        const TouchMap::TouchPoint touch{static_cast<std::uint16_t>(lastX()), static_cast<std::uint16_t>(lastY())};
        const Point uv = TouchMap::picturePoint(touch, view_.touchMode());
        recorder_->touchUp(uv.x, uv.y);
    }
}

void MirrorInput::cancelActiveTouch() {
    if (!activeTouch_) return;
    if (scrollTouchActive_) {
        scrollRelease();
        return;
    }
    activeTouch_ = false;
    control_.touch("release", lastX(), lastY());
    lastDragX_ = -1;
    lastDragY_ = -1;
    view_.hideIndicator();
}

void MirrorInput::endComposing() {
    pendingAccent_.clear();
    if (compose_) compose_->reset();
}

// With the map emptied, a later `keyUp` for one of these keys finds no entry and sends nothing.
void MirrorInput::resetHeldKeys() {
    keysDown_.clear();
    endComposing();
    control_.keyboardReset();
}

void MirrorInput::keyDown(const KeyEventFacts& key) {
    if (key.isRepeat) return;
    if (!allowed()) {
        view_.beep();
        return;
    }
    // The sequence table is loaded at the first Compose key; from then on each press that gets
    // this far goes through it.
    if (key.keysym == ComposeSequence::composeKeysym && !compose_) compose_ = ComposeSequence::forCurrentLocale();
    if (compose_) {
        const ComposeSequence::Step step = compose_->press(key.keysym);
        if (!step.composed.empty()) {
            // What the sequence composed is typed as the desktop's text without a key.
            decide(KeyEventFacts{std::nullopt, step.composed, step.composed, 0, false});
            return;
        }
        // A key swallowed by a sequence never enters `keysDown_`, so its release sends nothing
        // either.
        if (step.consumed) return;
    }
    decide(key);
}

void MirrorInput::decide(const KeyEventFacts& key) {
    const KeyDecision decision = KeyDecision::of(key, KeyboardTranslator::phoneLayout(),
                                                 KeyboardTranslator::phoneKeyboardLayout(), pendingAccent_);
    // Replaced on every decision, so an accent waits for one key only. When the key is translated,
    // dead "^" stores the accent, and "e" then gives "ê" as typed text and clears it.
    pendingAccent_ = decision.accent;
    // Typed text goes before the held key: with "^" waiting, Return types the accent first.
    typeAtOnce(decision.typed);
    if (decision.held && key.keyCode) {
        const auto& chord = *decision.held;
        // The chord is remembered as pressed, so the release matches it even if the modifiers or
        // the layout have changed by then.
        keysDown_[*key.keyCode] = HeldKey{chord.usage, "", chord.mods};
        control_.key(true, chord.usage, "", chord.mods);
    }
    if (recorder_) recorder_->key(decision);
}

std::string MirrorInput::notTypedStatus(const std::string& text) { return "not typed: " + text + " \u00B7 pasting off"; }

// Each character by the phone's keys (a dead accent and its letter back to back); the characters
// no key makes are pasted, a run of them in one paste, or reported when pasting is off.
void MirrorInput::typeAtOnce(const std::string& text) {
    std::string unmapped;
    std::string notTyped;
    // Sends or sets aside the run gathered so far. If "€" has no keys, "a€€b" becomes the key a,
    // one paste of "€€" and the key b.
    const auto flush = [&] {
        if (unmapped.empty()) return;
        if (KeyboardTranslator::pasteUnmapped()) {
            control_.paste(unmapped);
        } else {
            notTyped += unmapped;
        }
        unmapped.clear();
    };
    for (std::string_view rest = text; !rest.empty();) {
        const std::string character = GraphemeClusters::first(rest);
        // Dropping at least one byte guarantees that the loop ends.
        rest.remove_prefix(std::max<std::size_t>(character.size(), 1));
        const auto chords = KeyboardTranslator::resolveSequence(character, 0);
        if (chords.empty()) {
            unmapped += character;
            continue;
        }
        // The waiting run must go out before these keys, or the text would arrive out of order.
        flush();
        for (const auto& chord : chords) {
            control_.key(true, chord.usage, "", chord.mods);
            control_.key(false, chord.usage, "", chord.mods);
        }
    }
    flush();
    // Shown once for the whole text, with all the characters left out.
    if (!notTyped.empty()) view_.showStatus(notTypedStatus(notTyped));
}

std::string MirrorInput::notReadStatus(const std::string& text) {
    return "not typed: " + text + " \u00B7 the phone did not read the paste";
}

std::string MirrorInput::notReadLine(std::size_t characters) {
    return "MirrorInput: the phone did not read " + decimalText(static_cast<std::int64_t>(characters)) +
           " pasted character(s) in time; the clipboard is given back";
}

void MirrorInput::notRead(const std::string& text) {
    // The log line carries only the number of characters; the text itself is shown in the view
    // alone.
    writeStderrLine(notReadLine(GraphemeClusters::count(text)));
    view_.showStatus(notReadStatus(text));
}

void MirrorInput::keyUp(const KeyEventFacts& key) {
    // Auto-repeat releases are skipped because the desktop key is still down; a key without a code
    // was never held.
    if (key.isRepeat || !key.keyCode) return;
    const auto held = keysDown_.find(*key.keyCode);
    if (held == keysDown_.end()) return;
    const HeldKey released = std::move(held->second);
    keysDown_.erase(held);
    control_.key(false, released.usage, released.character, released.mods);
}

// The releases of keys still down may no longer arrive here, so they are let go now.
void MirrorInput::focusLost() { resetHeldKeys(); }

}  // namespace tessaray
