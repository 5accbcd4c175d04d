#pragma once

#include "ControlKit/ControlClient.h"
#include "Support/Executor.h"
#include "TessarayApp/Workflows/Workflow.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {
class WorkflowPlayer;
}

namespace tessaray::testing {

// The road a workflow's playback takes to the phone: the simulated phone on a US layout behind
// the real engine, and the application's control client on the engine's input socket. Shared by
// the playback's process tests and its pace bench.
class PlaybackRoad {
public:
    // Whether this build has the engine and the simulator to start.
    static bool available();
    // Starts both; throws std::runtime_error with the engine's output when it does not start.
    PlaybackRoad();

    // The sequence after the phone's newest log entry.
    std::uint64_t nextEvent();
    // Plays the workflow on a main queue of the road's own; whether every step ran.
    bool play(const Workflow& workflow);
    // The same with a player of the caller's, made on mainQueue(), whose failure it may read there.
    bool play(const Workflow& workflow, const std::shared_ptr<WorkflowPlayer>& player);
    SerialQueue& mainQueue() { return main_; }
    // The simulated phone's state ("frontApp", "typedText", "finger", ...).
    nlohmann::json phoneState();
    // Sends the engine a signal (a stop, a continue).
    void signalEngine(int number);
    // The phone's log after `since`, read until `complete` holds of it or 10 s have passed.
    std::vector<nlohmann::json> eventsUntil(std::uint64_t since,
                                            const std::function<bool(const std::vector<nlohmann::json>&)>& complete);
    std::string engineOutput() const { return engine_->output(); }

private:
    EnvironmentScope keyboard_;
    TempDir folder_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::unique_ptr<EngineProcess> engine_;
    std::shared_ptr<ControlClient> client_;
    SerialQueue main_{"tessaray.test-main"};
};

// The moments the phone saw each step's reference input: a tap's first contact, every key going
// down, a button's press; in nanoseconds of the phone's clock.
struct SeenInput {
    std::vector<std::uint64_t> contacts;
    std::vector<std::uint64_t> keyDowns;
    std::vector<std::uint64_t> buttonDowns;
};
SeenInput seenInput(const std::vector<nlohmann::json>& events);

// A workflow of taps, typing at its recorded pace, a key and a button with waits between them,
// and when the phone should see each of its reference inputs.
struct PacedWorkflow {
    Workflow workflow;
    // In ms from the first contact: the first and the last key of the typing, the Return, the
    // second typing's keys, the tap, the button.
    std::vector<std::int64_t> plannedMs;
    // The phone's times of the same inputs; none when the phone saw other input than the
    // workflow's.
    static std::optional<std::vector<std::uint64_t>> seenTimes(const SeenInput& input);
    // Where the typing of its first type step begins and ends in plannedMs.
    static constexpr std::size_t typingFrom = 1, typingTo = 2;
};
PacedWorkflow pacedWorkflow();

}  // namespace tessaray::testing
