#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessaray {

// Who holds the phone's one finger, decided touch by touch in call order. The finger belongs to
// the caller whose press put it down; another caller's press lifts it first, where it last was,
// and makes its own whole press. The caller whose finger was taken sends nothing more of that
// press: its moves and its release are dropped, and its release ends the drop. A release from a
// caller that does not hold the finger never lifts another's. Not locked: its owner is.
class PhoneFinger {
public:
    // Any number that names one caller (a request's delivery group, a viewer, the window).
    using Caller = std::uint64_t;

    struct Decision {
        // Whether the caller's own touch goes out.
        bool send = true;
        // The caller whose finger is to be lifted first, at (liftX, liftY): another one, whose
        // press is taken, or the caller itself before a whole press.
        std::optional<Caller> lifted;
        int liftX = 0;
        int liftY = 0;
    };

    // A contact: a press when the caller does not hold the finger, a move when it does.
    Decision contact(Caller caller, int x, int y);
    Decision release(Caller caller);
    // A press that ends by itself (a tap written whole): the finger is up once it has gone out.
    Decision wholePress(Caller caller);
    // Whether `caller` lost its press to another one and has not released it yet.
    bool wasTaken(Caller caller) const;
    // A caller that will make no more calls (and holds no finger).
    void forget(Caller caller);

private:
    // Callers that lost a press and never released it are forgotten, oldest first, past this.
    static constexpr std::size_t maxTaken = 64;

    void take(Decision& decision, Caller caller);
    void untake(Caller caller);

    std::optional<Caller> owner_;
    int x_ = 0;
    int y_ = 0;
    std::vector<Caller> taken_;
};

}  // namespace tessaray
