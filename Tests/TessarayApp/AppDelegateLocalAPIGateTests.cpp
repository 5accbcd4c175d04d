#include "AppDelegateFixture.h"

namespace tessaray::testing {
namespace {

TEST_F(AppDelegateTest, TheServersDirectInputYieldsToAnExclusiveOwner) {
    auto api = std::make_shared<FakeLocalAPI>(log);
    neighbours.localAPI = api;
    launch();
    const auto allows = api->gateSlots.allowsManualInput;
    ASSERT_TRUE(allows);
    EXPECT_TRUE(allows());
    // A manual lease does not stop direct input; an agent batch does, until it ends.
    ASSERT_TRUE(app->deviceActionGate().acquireManualLease());
    EXPECT_TRUE(allows());
    app->deviceActionGate().releaseManualLease();
    ASSERT_TRUE(app->deviceActionGate().beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
    EXPECT_FALSE(allows());
    app->deviceActionGate().endExclusive(DeviceActionGate::ExclusiveOwner::agentBatch);
    EXPECT_TRUE(allows());
    app->applicationWillTerminate();
    app.reset();
    run();
    EXPECT_FALSE(allows());
}

}  // namespace
}  // namespace tessaray::testing
