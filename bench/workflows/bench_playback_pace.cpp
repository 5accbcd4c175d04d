// How closely playback keeps a workflow's pace on the phone: a workflow of taps, typing at its
// recorded pace, a key and a button with waits between them, played through the application's
// control client to the real TessarayEngine and PhoneSimulator, each reference input's time on
// the phone's clock against the plan. Per round, the error over the whole run, over the typing
// and over each span between two reference inputs; the median and the worst of the rounds. The
// goal is 5 % over the whole and over the typing.
//
//   bench_playback_pace [rounds, default 7]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "PlaybackRoad.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using namespace tessaray;
using bench::number;
using bench::say;

namespace {

double errorPercent(std::uint64_t fromNs, std::uint64_t toNs, std::int64_t plannedMs) {
    const double ms = static_cast<double>(toNs - fromNs) / 1e6;
    return 100.0 * std::abs(ms - static_cast<double>(plannedMs)) / static_cast<double>(plannedMs);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
    if (!testing::PlaybackRoad::available()) {
        say("bench_playback_pace: this build has no TessarayEngine or PhoneSimulator");
        return 1;
    }
    bench::sayMachine();
    try {
        testing::PlaybackRoad road;
        const testing::PacedWorkflow paced = testing::pacedWorkflow();
        const std::vector<std::int64_t>& planned = paced.plannedMs;
        const std::size_t from = testing::PacedWorkflow::typingFrom, to = testing::PacedWorkflow::typingTo;
        std::vector<double> whole, typing, span;
        for (int round = 0; round < rounds; ++round) {
            const std::uint64_t since = road.nextEvent();
            if (!road.play(paced.workflow)) {
                say("bench_playback_pace: the playback did not complete");
                return 1;
            }
            testing::SeenInput input;
            road.eventsUntil(since, [&](const std::vector<nlohmann::json>& events) {
                input = testing::seenInput(events);
                return !input.buttonDowns.empty();
            });
            const auto seen = testing::PacedWorkflow::seenTimes(input);
            if (!seen) {
                say("bench_playback_pace: the phone did not get the workflow's input");
                return 1;
            }
            whole.push_back(errorPercent(seen->front(), seen->back(), planned.back()));
            typing.push_back(errorPercent((*seen)[from], (*seen)[to], planned[to] - planned[from]));
            for (std::size_t index = 1; index < seen->size(); ++index)
                span.push_back(errorPercent((*seen)[index - 1], (*seen)[index], planned[index] - planned[index - 1]));
        }
        say("playback pace, " + std::to_string(rounds) + " rounds of a " + std::to_string(planned.back()) +
            " ms workflow, at load " + number(bench::loadAverage()) + ":");
        say("  whole run      error median " + number(median(whole)) + " %   worst " + number(worst(whole)) + " %   (goal <= 5 %)");
        say("  typing " + std::to_string(planned[to] - planned[from]) + " ms  error median " + number(median(typing)) +
            " %   worst " + number(worst(typing)) + " %   (goal <= 5 %)");
        say("  each span      error median " + number(median(span)) + " %   worst " + number(worst(span)) + " %");
    } catch (const std::exception& error) {
        say(std::string("bench_playback_pace: ") + error.what());
        return 1;
    }
    return 0;
}
