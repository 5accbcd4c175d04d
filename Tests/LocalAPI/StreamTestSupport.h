/*
 * Makes numbered test pictures, reads one item from a frame channel under a time limit, and runs
 * an external program while collecting its output. The two waiting helpers turn asynchronous work
 * into a blocking call: each hands it to a function-local static queue shared by its calls, then
 * holds the calling thread until a result or the limit arrives. A missed limit comes back as a
 * value, not as an exception.
 */
#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameChannel.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaray::testing {

// A BGRA frame whose picture changes with `index`: a bright square that moves over a gradient.
inline PixelBuffer movingFrame(int width, int height, int index) {
    auto frame = *PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData() + static_cast<std::size_t>(y) * frame.bytesPerRow());
        for (int x = 0; x < width; ++x) {
            // The square moves four pixels to the right per index and wraps at the edge. C++ keeps
            // the sign of a remainder, so width is added before the second one: with width 100,
            // index 1 and x 2, -2 becomes 98 and not a negative column.
            const int shifted = ((x - index * 4) % width + width) % width;
            const bool square = shifted < width / 4 && y >= height / 3 && y < height / 3 + height / 4;
            row[4 * x] = static_cast<std::uint8_t>(square ? 250 : (x * 255) / width);
            row[4 * x + 1] = static_cast<std::uint8_t>(square ? 250 : (y * 255) / height);
            row[4 * x + 2] = static_cast<std::uint8_t>(square ? 40 : 128);
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

// The next item of a channel, waited for on a queue of its own; none after the time limit.
inline std::optional<LocalAPIFrameChannel::Item> nextItem(LocalAPIFrameChannel& channel,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    static SerialQueue queue("test.channel");
    // The channel is a parameter and not a capture, because a coroutine lambda's captures live in
    // the lambda object and not in the coroutine's frame.
    auto read = [](LocalAPIFrameChannel& c) -> Task<std::optional<LocalAPIFrameChannel::Item>> {
        co_return co_await c.next();
    };
    try {
        return spawn(queue, withTimeout(read(channel), limit)).get();
    } catch (const TimeoutError&) {
        return std::nullopt;
    }
}

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs a program to its end (killed after `limit`), with this process's environment.
inline ProgramRun runProgram(const std::string& executable, std::vector<std::string> arguments,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    static SerialQueue exits("test.exits");
    // Shared with the output handler, so the buffer and its mutex stay alive for as long as either
    // side still holds them.
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    const ChildProcess::Launch launch{executable, std::move(arguments), Environment::childEnvironment()};
    auto child = ChildProcess::spawn(
        launch,
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        {}, exits);
    ProgramRun run;
    if (!child->waitForExit(limit)) child->terminate(std::chrono::seconds(1));
    // Stays -1 when no exit status is known, even after the terminate above.
    run.status = child->exitStatus().value_or(-1);
    child->clearOutputHandler();
    std::lock_guard lock(output->first);
    run.output = output->second;
    return run;
}

}  // namespace tessaray::testing
