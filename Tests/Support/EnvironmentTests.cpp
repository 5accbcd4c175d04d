/*
 * Sets, reads and removes process environment variables through Environment, first step by step on
 * one thread and then from four threads at once. The variable names are used only here. What a
 * test sets it also removes, so later tests in the process find nothing left over.
 */
#include "Support/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

TEST(EnvironmentTest, SetGetUnsetAndChildEnvironment) {
    const std::string name = "TESSARAY_SUPPORT_TEST_VARIABLE";
    // Clears a value the process may have inherited, so that the first get() really meets an unset
    // variable.
    Environment::unset(name);
    EXPECT_FALSE(Environment::get(name));
    Environment::set(name, "a=b c");
    EXPECT_EQ(Environment::get(name), "a=b c");
    EXPECT_EQ(Environment::snapshot().at(name), "a=b c");

    const auto child = Environment::childEnvironment({{name, "override"}, {"TESSARAY_SUPPORT_TEST_NEW", ""}});
    EXPECT_NE(std::find(child.begin(), child.end(), name + "=override"), child.end());
    EXPECT_NE(std::find(child.begin(), child.end(), "TESSARAY_SUPPORT_TEST_NEW="), child.end());
    EXPECT_FALSE(Environment::get("TESSARAY_SUPPORT_TEST_NEW"));  // overrides stay out of this process

    Environment::unset(name);
    EXPECT_FALSE(Environment::get(name));
    EXPECT_EQ(Environment::snapshot().count(name), 0u);
}

TEST(EnvironmentTest, ConcurrentWritersAndReaders) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // With a name of its own, a thread must read back exactly what it last set, although
            // all four change the same process environment.
            const std::string name = "TESSARAY_SUPPORT_TEST_T" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                Environment::set(name, std::to_string(i));
                ASSERT_EQ(Environment::get(name), std::to_string(i));
                Environment::snapshot();
            }
            Environment::unset(name);
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace tessaray
