/*
 * Checks when two screen samples count as the same under two tolerances: `staleScreen`, the looser
 * one, and `settle`, the stricter. One test builds fingerprints by hand to find the exact limits;
 * the other samples simulator frames before and after a real change. Both walk a table that gives
 * the expected verdict for each tolerance.
 */
#include "SimulatorScreens.h"

#include "TessarayApp/AgentApp/AgentScreenSample.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaray {
namespace {

using testing::SimulatorScreens;

// `before` brings a new simulator to its starting screen and is not part of the comparison; only
// what `change` does lies between the two samples.
struct Change {
    const char* name;
    std::function<void(SimulatorScreens&)> before;
    std::function<void(SimulatorScreens&)> change;
    bool sameForActing;
    bool sameForSettling;
};

void openSettings(SimulatorScreens& screens) { screens.open(phonesim::PhoneModel::listAppBundleIdentifier); }
void openNotes(SimulatorScreens& screens) {
    screens.open(phonesim::PhoneModel::textAppBundleIdentifier);
    // Tapping the text field gives it the focus, so that typed characters appear on the screen.
    screens.tap(screens.phone().textFieldCenter());
}

// The volume indicator is the case that separates the tolerances: a screen showing it is still
// good to act on, but has not settled.
const Change changes[] = {
    {"frame stamp only", openSettings, [](SimulatorScreens& s) { s.wait(33); }, true, true},
    {"volume indicator", openSettings, [](SimulatorScreens& s) { s.volumeUp(); }, true, false},
    {"list scrolled by one row", openSettings, [](SimulatorScreens& s) { s.dragUp(0.03); }, false, false},
    {"41 characters typed", openNotes, [](SimulatorScreens& s) { s.type("the quick brown fox jumps over the lazy do"); }, false, false},
};

// The fingerprint's own rule, with thumbnails that agree.
struct FingerprintCase {
    const char* name;
    // How many bits of the perceptual hash differ from the base sample.
    int bits;
    int luma;
    AgentFrameEncoder::PixelSize size;
    bool sameForActing;
    bool sameForSettling;
};

// The rows sit on both sides of each limit. Settling accepts up to 3 bits and 3 luma, acting up to
// 5 bits and 6 luma. A different size is refused by both, even when nothing else differs.
const FingerprintCase fingerprintCases[] = {
    {"identical", 0, 0, {1170, 2532}, true, true},
    {"3 bits and 3 luma", 3, 3, {1170, 2532}, true, true},
    {"4 bits", 4, 0, {1170, 2532}, true, false},
    {"4 luma", 0, 4, {1170, 2532}, true, false},
    {"5 bits and 6 luma", 5, 6, {1170, 2532}, true, false},
    {"6 bits", 6, 0, {1170, 2532}, false, false},
    {"7 luma", 0, 7, {1170, 2532}, false, false},
    {"another size", 0, 0, {2532, 1170}, false, false},
};

TEST(AgentScreenComparison, FingerprintTolerances) {
    AgentScreenSample base;
    base.fingerprint = {{1170, 2532}, 0, 0, 100};
    // Every case copies this thumbnail, so only the fingerprint can change the verdict.
    base.detail.assign(AgentScreenSample::detailWidth * AgentScreenSample::detailHeight, 90);
    for (const auto& c : fingerprintCases) {
        SCOPED_TRACE(c.name);
        AgentScreenSample other = base;
        other.fingerprint.sourceSize = c.size;
        // Sets the lowest `bits` bits: 5 gives 31, which differs from the base hash of 0 in
        // exactly five places.
        other.fingerprint.perceptualHash = (std::uint64_t{1} << c.bits) - 1;
        other.fingerprint.averageLuma = static_cast<std::uint8_t>(100 + c.luma);
        EXPECT_EQ(AgentScreenComparison::same(base, other, AgentScreenComparison::staleScreen), c.sameForActing);
        // The samples are swapped here, so the luma difference runs downwards, for example from
        // 103 to 100, and must be judged by its size alone.
        EXPECT_EQ(AgentScreenComparison::same(other, base, AgentScreenComparison::settle), c.sameForSettling);
    }
}

TEST(AgentScreenComparison, SimulatorChangesAgainstTheTolerances) {
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        SimulatorScreens screens;
        change.before(screens);
        const auto before = AgentScreenSample::of(screens.frame());
        change.change(screens);
        const auto after = AgentScreenSample::of(screens.frame());
        EXPECT_EQ(AgentScreenComparison::same(before, after, AgentScreenComparison::staleScreen), change.sameForActing);
        EXPECT_EQ(AgentScreenComparison::same(before, after, AgentScreenComparison::settle), change.sameForSettling);
    }
}

}  // namespace
}  // namespace tessaray
