/*
 * Holds one call inside the gate on a second thread to show that close() blocks until that call
 * ends, and that pass() afterwards returns false without running what it is given.
 */
#include "TessarayApp/App/DeliveryGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryGate, CloseWaitsForTheCallInsideAndLaterCallsAreDropped) {
    DeliveryGate gate;
    std::promise<void> entered;
    std::promise<void> finish;
    std::atomic<bool> callEnded{false};
    std::thread source([&] {
        gate.pass([&] {
            entered.set_value();
            finish.get_future().wait();
            callEnded = true;
        });
    });
    // Closing may start only once the call is inside; if close() got there first, the call would
    // be dropped and there would be nothing to wait for.
    entered.get_future().wait();

    auto closing = std::async(std::launch::async, [&] { gate.close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "close() returned with a call inside";
    finish.set_value();
    closing.get();
    EXPECT_TRUE(callEnded);
    source.join();

    bool ran = false;
    EXPECT_FALSE(gate.pass([&] { ran = true; }));
    EXPECT_FALSE(ran);
    gate.close();  // again: nothing inside, returns at once
}

}  // namespace
}  // namespace tessaray
