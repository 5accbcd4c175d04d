/*
 * Points stderr at a pipe, lets four threads write through writeStderrLine(), puts stderr back and
 * then examines the bytes. Each thread repeats a letter of its own, so a mixed line shows as a
 * second letter.
 */
#include "Support/StderrLine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaray {
namespace {

TEST(StderrLineTest, LinesFromManyThreadsNeverInterleave) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Nothing reads before the writers are joined, so the pipe must hold it all: 400 lines of 207
    // bytes are 82 800.
    ASSERT_EQ(::fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20) > 0, true);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(pipeFds[1], STDERR_FILENO), STDERR_FILENO);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 100; ++i) writeStderrLine("Test: " + body);
        });
    for (auto& thread : threads) thread.join();

    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipeFds[1]);
    // The loop below ends when no write end is open; dup2() above closed the one on stderr.
    std::string all;
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) all.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);

    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 206u);
        ASSERT_EQ(line.substr(0, 6), "Test: ");
        ASSERT_EQ(std::set<char>(line.begin() + 6, line.end()).size(), 1u) << line;
    }
    EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace tessaray
