// Time per character of KeyboardTranslator::resolve over a mixed text (ASCII, accented Latin,
// Cyrillic, Greek, emoji), against plain ASCII text measured in the same run. The transliterators
// and tables are built before timing starts, as they are after the first typed character.
#include "BenchMachine.h"
#include "ControlKit/KeyboardTranslator.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Support/Environment.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tessaray;

namespace {

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        result.push_back(GraphemeClusters::first(text));
        text.remove_prefix(result.back().size());
    }
    return result;
}

// Median over several rounds of the microseconds per character.
double microsecondsPerCharacter(const std::vector<std::string>& text, int passesPerRound) {
    std::vector<double> rounds;
    std::size_t typed = 0;
    for (int round = 0; round < 9; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passesPerRound; ++pass) {
            for (const auto& character : text) typed += KeyboardTranslator::resolve(character, 0).has_value();
        }
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        rounds.push_back(elapsed.count() / static_cast<double>(text.size() * static_cast<std::size_t>(passesPerRound)));
    }
    if (typed == 0) std::fputs("bench_keyboard_resolve: nothing resolved\n", stderr);
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

std::string formatted(double value, int precision) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

}  // namespace

int main() {
    tessaray::bench::sayMachine();
    Environment::set("TESSARAY_KB_PHONE", "us");
    KeyboardTranslator::setLogSink([](const std::string&) {});

    const auto mixed = characters(
        "Hello, world! Caf\u00E9 d\u00E9j\u00E0 vu \u2014 na\u00EFve fa\u00E7ade, \u00BFqu\u00E9 tal? "
        "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC "
        "\U0001F600\U0001F44D\U0001F3FD \U0001F1EB\U0001F1F7 \u00AB\u2026\u00BB ok?");
    const auto ascii = characters("The quick brown fox jumps over the lazy dog, 0123456789 times! (ok?)");

    // First use builds the tables and the transliterators.
    microsecondsPerCharacter(mixed, 1);
    const double mixedCost = microsecondsPerCharacter(mixed, 200);
    const double asciiCost = microsecondsPerCharacter(ascii, 200);

    const std::string line = "bench_keyboard_resolve: mixed text " + formatted(mixedCost, 3) + " us/char (" +
                             std::to_string(mixed.size()) + " characters); ASCII reference " +
                             formatted(asciiCost, 3) + " us/char; ratio " + formatted(mixedCost / asciiCost, 1) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}
