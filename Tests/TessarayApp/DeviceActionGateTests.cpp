#include "TessarayApp/App/DeviceActionGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray {
namespace {

using Owner = DeviceActionGate::ExclusiveOwner;

TEST(DeviceActionGateTest, AFreshGateGrantsEitherClaim) {
    DeviceActionGate gate;
    EXPECT_TRUE(gate.allowsManualInput());
    EXPECT_TRUE(gate.acquireManualLease());
    gate.releaseManualLease();
    EXPECT_TRUE(gate.beginExclusive(Owner::workflowPlayback));
}

TEST(DeviceActionGateTest, AnExclusiveOwnerWaitsForEveryManualLease) {
    DeviceActionGate gate;
    ASSERT_TRUE(gate.acquireManualLease());
    ASSERT_TRUE(gate.acquireManualLease());
    EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch));
    EXPECT_TRUE(gate.allowsManualInput()) << "leases never hold back direct input";
    gate.releaseManualLease();
    EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch)) << "one lease is still in flight";
    gate.releaseManualLease();
    EXPECT_TRUE(gate.beginExclusive(Owner::agentBatch));
}

TEST(DeviceActionGateTest, AnExclusiveOwnerShutsOutManualActionsAndOtherOwners) {
    DeviceActionGate gate;
    ASSERT_TRUE(gate.beginExclusive(Owner::agentBatch));
    EXPECT_FALSE(gate.acquireManualLease());
    EXPECT_FALSE(gate.allowsManualInput());
    EXPECT_FALSE(gate.beginExclusive(Owner::workflowPlayback));
    EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch)) << "the same owner twice is refused too";

    gate.endExclusive(Owner::workflowPlayback);
    EXPECT_FALSE(gate.allowsManualInput()) << "only the owner itself ends its ownership";

    gate.endExclusive(Owner::agentBatch);
    EXPECT_TRUE(gate.allowsManualInput());
    EXPECT_TRUE(gate.acquireManualLease());
}

TEST(DeviceActionGateTest, RefusedLeasesCountNothing) {
    DeviceActionGate gate;
    ASSERT_TRUE(gate.beginExclusive(Owner::workflowPlayback));
    EXPECT_FALSE(gate.acquireManualLease());
    EXPECT_FALSE(gate.acquireManualLease());
    gate.endExclusive(Owner::workflowPlayback);
    EXPECT_TRUE(gate.beginExclusive(Owner::agentBatch)) << "refused leases left a count behind";
}

TEST(DeviceActionGateTest, ReleasesWithoutLeasesNeverGoBelowZero) {
    DeviceActionGate gate;
    gate.releaseManualLease();
    gate.releaseManualLease();
    EXPECT_TRUE(gate.beginExclusive(Owner::agentBatch));
    gate.endExclusive(Owner::agentBatch);

    // Were the count negative now, one lease would bring it back to 0 and let an owner in.
    ASSERT_TRUE(gate.acquireManualLease());
    EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch));
}

TEST(DeviceActionGateTest, EndingWithoutAnOwnerChangesNothing) {
    DeviceActionGate gate;
    gate.endExclusive(Owner::agentBatch);
    ASSERT_TRUE(gate.acquireManualLease());
    gate.endExclusive(Owner::workflowPlayback);
    EXPECT_FALSE(gate.beginExclusive(Owner::workflowPlayback)) << "the lease must still be counted";
}

TEST(DeviceActionGateTest, ALeaseGuardGivesItsLeaseBackOnce) {
    DeviceActionGate gate;
    {
        auto lease = gate.tryManualLease();
        ASSERT_TRUE(lease);
        auto moved = std::move(*lease);
        lease.reset();
        EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch)) << "a moved-from guard gave the lease back";

        auto other = gate.tryManualLease();
        ASSERT_TRUE(other);
        moved = std::move(*other);
        EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch)) << "the second lease must still be held";
    }
    EXPECT_TRUE(gate.beginExclusive(Owner::agentBatch)) << "both leases should be back, and only once each";
    gate.endExclusive(Owner::agentBatch);
    ASSERT_TRUE(gate.acquireManualLease());
    EXPECT_FALSE(gate.beginExclusive(Owner::agentBatch)) << "a guard released more leases than it held";
}

TEST(DeviceActionGateTest, AnExclusiveGuardEndsItsOwnOwnershipOnly) {
    DeviceActionGate gate;
    {
        auto claim = gate.tryExclusive(Owner::agentBatch);
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->owner(), Owner::agentBatch);
        EXPECT_FALSE(gate.tryExclusive(Owner::workflowPlayback));
        EXPECT_FALSE(gate.tryManualLease());
        auto moved = std::move(*claim);
        claim.reset();
        EXPECT_FALSE(gate.allowsManualInput()) << "a moved-from guard ended the ownership";
    }
    EXPECT_TRUE(gate.allowsManualInput());

    // A guard whose owner was ended by hand meanwhile leaves the next owner alone.
    auto claim = gate.tryExclusive(Owner::agentBatch);
    ASSERT_TRUE(claim);
    gate.endExclusive(Owner::agentBatch);
    ASSERT_TRUE(gate.beginExclusive(Owner::workflowPlayback));
    claim.reset();
    EXPECT_FALSE(gate.allowsManualInput());
}

TEST(DeviceActionGateTest, AnEmptyPlaybackClaimLeavesAnotherPlaybackInPlace) {
    // The controller keeps its own playback's claim; releasing it when it holds none must not end a
    // playback that the local API began on the gate directly.
    DeviceActionGate gate;
    std::optional<DeviceActionGate::ExclusiveClaim> controllerPlayback;
    ASSERT_TRUE(gate.beginExclusive(Owner::workflowPlayback));
    controllerPlayback.reset();
    EXPECT_FALSE(gate.allowsManualInput());
    gate.endExclusive(Owner::workflowPlayback);

    controllerPlayback = gate.tryExclusive(Owner::workflowPlayback);
    ASSERT_TRUE(controllerPlayback);
    controllerPlayback.reset();
    EXPECT_TRUE(gate.allowsManualInput());
}

// Threads claim the gate at random and check, while they hold a claim and across a stall, that
// nobody holds the other kind. Holders count themselves only inside their claim (after it is
// granted, before it is given back), so a count seen above 0 is always backed by a real claim.
TEST(DeviceActionGateTest, OwnersAndLeasesNeverCoexistUnderContention) {
    DeviceActionGate gate;
    std::atomic<int> leaseHolders{0};
    std::atomic<int> exclusiveHolders{0};
    std::atomic<int> violations{0};
    std::atomic<int> grantedLeases{0};
    std::atomic<int> grantedClaims{0};
    std::atomic<bool> start{false};

    const auto stall = [](unsigned seed) {
        if (seed % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        else
            std::this_thread::yield();
    };

    std::atomic<int> manualRunning{4};
    // On a loaded machine one side can miss every gap the other leaves for thousands of rounds:
    // both sides go on until each has been granted some rounds (for 30 s at most, which only a
    // gate that never lets one side in reaches).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto bothGotIn = [&] { return grantedClaims.load() >= 8 && grantedLeases.load() >= 8; };
    const auto manualDriver = [&](unsigned seed) {
        while (!start.load()) std::this_thread::yield();
        for (int i = 0; (i < 4000 || !bothGotIn()) && std::chrono::steady_clock::now() < deadline; ++i) {
            seed = seed * 1103515245 + 12345;
            {
                auto lease = gate.tryManualLease();
                if (lease) {
                    ++grantedLeases;
                    ++leaseHolders;
                    if (exclusiveHolders.load() != 0) ++violations;
                    stall(seed >> 8);
                    if (exclusiveHolders.load() != 0) ++violations;
                    --leaseHolders;
                }
            }
            stall(seed >> 12);
        }
        --manualRunning;
    };
    // An owner pauses after each round, as a real batch does between claims: two owners that
    // claim again at once would hand the gate to each other and leave the leases no gap.
    const auto exclusiveDriver = [&](unsigned seed, Owner owner) {
        while (!start.load()) std::this_thread::yield();
        for (int i = 0; i < 4000 || manualRunning.load() > 0; ++i) {
            seed = seed * 1103515245 + 12345;
            {
                auto claim = gate.tryExclusive(owner);
                if (claim) {
                    ++grantedClaims;
                    if (exclusiveHolders.fetch_add(1) != 0) ++violations;
                    if (leaseHolders.load() != 0 || gate.allowsManualInput()) ++violations;
                    stall(seed >> 8);
                    if (leaseHolders.load() != 0 || gate.tryManualLease()) ++violations;
                    exclusiveHolders.fetch_sub(1);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back(manualDriver, 17 + i);
    threads.emplace_back(exclusiveDriver, 91u, Owner::agentBatch);
    threads.emplace_back(exclusiveDriver, 93u, Owner::workflowPlayback);
    start = true;
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(grantedLeases.load(), 0);
    EXPECT_GT(grantedClaims.load(), 0) << "exclusive owners never got in: the run tested nothing";
    EXPECT_TRUE(gate.beginExclusive(Owner::agentBatch)) << "a claim was left behind";
}

}  // namespace
}  // namespace tessaray
