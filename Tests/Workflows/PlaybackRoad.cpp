/*
 * Starts a simulated phone and the engine as separate processes, connects a control client to the
 * engine and plays workflows through it. Playback runs on the road's own serial queue while the
 * calling thread waits for its end. What reached the phone is read back from the simulator's event
 * log: take nextEvent() before playing, then pass it to eventsUntil(). The functions at the end
 * reduce that log to the times of presses and contacts and supply a workflow with the times
 * planned for them.
 */
#include "PlaybackRoad.h"

#include "TessarayApp/Workflows/WorkflowControl.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace tessaray::testing {

using namespace std::chrono_literals;
using nlohmann::json;

bool PlaybackRoad::available() { return !tessarayEnginePath().empty() && !phoneSimulatorPath().empty(); }

PlaybackRoad::PlaybackRoad() {
    keyboard_.set("TESSARAY_KB_PHONE", std::string("us"));
    keyboard_.set("TESSARAY_KB_PASTE", std::nullopt);
    // The simulator has to run first, because the engine is given its socket address at launch.
    simulator_ = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--keyboard", "us"});
    // Port 0 lets the system pick a free port, and the sockets and files lie in a folder of this
    // object's own, so roads running side by side do not collide.
    engine_ = std::make_unique<EngineProcess>(
        tessarayEnginePath(), std::vector<std::string>{"--udid", SimulatorProcess::udid, "--http-port", "0"},
        std::map<std::string, std::string>{{"USBMUXD_SOCKET_ADDRESS", simulator_->usbmuxSocketAddress()},
                                           {"TESSARAY_HID_SOCK", folder_.file("hid.sock")},
                                           {"TESSARAY_VIDEO_SOCK", folder_.file("video.sock")},
                                           {"TESSARAY_VIDEO_SHM", folder_.file("video.shm")},
                                           {"TESSARAY_RSD_PATH", folder_.file("rsd.json")}});
    const std::optional<std::string> line = engine_->waitForLine("INFO control http://127.0.0.1:");
    if (!line) throw std::runtime_error("the engine did not start:\n" + engine_->output());
    // The chosen port is known only from the engine's log line: it is the text after the last
    // colon.
    client_ = ControlClient::create("http://127.0.0.1:" + line->substr(line->rfind(':') + 1));
    client_->setHidSocketPath(folder_.file("hid.sock"));
}

json PlaybackRoad::phoneState() { return simulator_->control({{"op", "state"}})["state"]; }

void PlaybackRoad::signalEngine(int number) { engine_->signal(number); }

std::uint64_t PlaybackRoad::nextEvent() { return simulator_->control({{"op", "events"}})["next"].get<std::uint64_t>(); }

// The temporary player lives until the inner call returns, thus through the whole wait.
bool PlaybackRoad::play(const Workflow& workflow) { return play(workflow, WorkflowPlayer::create(main_)); }

// Blocks the calling thread, so it must not be called on main_: the posted playback could not
// start. False means that the playback ended incomplete or did not end within 30 s.
bool PlaybackRoad::play(const Workflow& workflow, const std::shared_ptr<WorkflowPlayer>& player) {
    std::promise<bool> finished;
    // Set before the playback is posted, so that even one ending immediately is noticed.
    player->onFinished = [&finished](bool completed) { finished.set_value(completed); };
    main_.post([&] { player->play(workflow, WorkflowControl::forClient(client_), TouchMap::Mode::portrait); });
    auto ended = finished.get_future();
    if (ended.wait_for(30s) != std::future_status::ready) return false;
    return ended.get();
}

std::vector<json> PlaybackRoad::eventsUntil(std::uint64_t since, const std::function<bool(const std::vector<json>&)>& complete) {
    std::vector<json> events;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        // Reads batches until one comes back empty, moving `since` on each time so that no event
        // is added twice.
        for (;;) {
            const json reply = simulator_->control({{"op", "events"}, {"since", since}});
            if (reply["events"].empty()) break;
            events.insert(events.end(), reply["events"].begin(), reply["events"].end());
            since = reply["next"].get<std::uint64_t>();
        }
        // The condition gets all events collected so far, not just the new ones. After 10 s the
        // list is returned even if it does not hold, so callers check the result themselves.
        if (complete(events)) break;
        std::this_thread::sleep_for(20ms);
    }
    return events;
}

SeenInput seenInput(const std::vector<json>& events) {
    SeenInput input;
    bool touching = false;
    std::set<int> held;
    for (const json& event : events) {
        const auto at = event["t"].get<std::uint64_t>();
        if (event["kind"] == "hid.touch") {
            const bool contact = event["phase"] == "contact";
            // A swipe reports many contacts; only the first after a release counts.
            if (contact && !touching) input.contacts.push_back(at);
            touching = contact;
        } else if (event["kind"] == "hid.keyboard") {
            const auto usages = event["usages"].get<std::set<int>>();
            // A report lists the keys held at that time, so a press is a key missing from the
            // report before. {4}, {4, 5}, {5} gives two presses, and the last report, a mere
            // release, gives none.
            if (std::any_of(usages.begin(), usages.end(), [&](int usage) { return !held.contains(usage); }))
                input.keyDowns.push_back(at);
            held = usages;
        } else if (event["kind"] == "hid.button" && event["down"] == true) {
            input.buttonDowns.push_back(at);
        }
    }
    return input;
}

namespace {

WorkflowStep pacedTyping(std::string text, std::int64_t ms) {
    WorkflowStep step = WorkflowStep::type(std::move(text));
    step.ms = ms;
    return step;
}

}  // namespace

// Each planned time is the one before plus the step's length: 800 - 10 = 790 for the first key, +
// 1100 = 1890 for the last, + 590 = 2480 for the Return. Changing a step means recomputing all
// later times.
PacedWorkflow pacedWorkflow() {
    // A recorded round trip of 20 ms: each wait plays 10 ms shorter.
    return {Workflow::make("Paced",
                           {WorkflowStep::tap(0.875, 0.115), WorkflowStep::wait(800), pacedTyping("hello world", 1100),
                            WorkflowStep::wait(600), WorkflowStep::key(40, 0), WorkflowStep::wait(500),
                            pacedTyping("ok", 150), WorkflowStep::wait(700), WorkflowStep::tap(0.5, 0.5),
                            WorkflowStep::wait(400), WorkflowStep::button("volume-up")},
                           20),
            {0, 790, 1890, 2480, 2970, 3120, 3810, 4200}};
}

std::optional<std::vector<std::uint64_t>> PacedWorkflow::seenTimes(const SeenInput& input) {
    // Two taps, the eleven keys of "hello world", the Return, "ok", one button.
    if (input.contacts.size() != 2 || input.keyDowns.size() != 14 || input.buttonDowns.size() != 1) return std::nullopt;
    // Keys 0 and 10 are the first and last of "hello world", 11 is the Return, 12 and 13 are "ok".
    // The order must match plannedMs entry by entry.
    return std::vector<std::uint64_t>{input.contacts[0],  input.keyDowns[0],  input.keyDowns[10], input.keyDowns[11],
                                      input.keyDowns[12], input.keyDowns[13], input.contacts[1],  input.buttonDowns[0]};
}

}  // namespace tessaray::testing
