/*
 * Checks, through a fake source sent to sleep and woken again, that observers may change the
 * observer list from inside a callback.
 */
#include "Platform/Desktop/FakeSleepWakeSource.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaray {
namespace {

using Transition = SleepWakeSource::Transition;

TEST(SleepWakeSourceTest, ObserversMayRemoveThemselvesAndOthersWhileCalled) {
    FakeSleepWakeSource source;
    std::vector<int> calls;
    SleepWakeSource::ObserverId second = 0;
    SleepWakeSource::ObserverId first = 0;
    first = source.addObserver([&](Transition) {
        calls.push_back(1);
        source.removeObserver(first);
        source.removeObserver(second);
    });
    second = source.addObserver([&](Transition) { calls.push_back(2); });
    source.addObserver([&](Transition transition) { calls.push_back(transition == Transition::willSleep ? 3 : 4); });

    source.simulate(Transition::willSleep);
    source.simulate(Transition::didWake);
    // The first observer removes the second before its turn, so 2 never appears; the third gives 3
    // for the sleep and 4 for the wake.
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
    source.removeObserver(first);
}

}  // namespace
}  // namespace tessaray
