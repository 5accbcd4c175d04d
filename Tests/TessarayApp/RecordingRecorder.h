#pragma once

#include "RecordingPhoneInput.h"
#include "TessarayApp/Mirror/KeyDecision.h"
#include "TessarayApp/Mirror/MirrorRecorder.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// What the recorder is told, one line per call.
class RecordingRecorder final : public MirrorRecorder {
public:
    void touchDown(double nx, double ny) override { events.push_back("down " + point(nx, ny)); }
    void touchUp(double nx, double ny) override { events.push_back("up " + point(nx, ny)); }
    void typed(std::string_view text) override { events.push_back("typed " + std::string(text)); }
    // What was typed at once, then the key held and the character it types, if any.
    void key(const KeyDecision& decision) override {
        if (!decision.typed.empty()) events.push_back("typed " + decision.typed);
        if (!decision.held) return;
        events.push_back("key " + hex(decision.held->usage) + " mods " + std::to_string(decision.held->mods) +
                         (decision.heldText.empty() ? "" : " types " + decision.heldText));
    }
    void button(std::string_view identifier) override { events.push_back("button " + std::string(identifier)); }

    std::vector<std::string> events;

private:
    static std::string point(double x, double y) {
        char text[40];
        std::snprintf(text, sizeof text, "%.4f %.4f", x, y);
        return text;
    }
};

}  // namespace tessaray
