// One serial check (SerialRules::Refusal) against patterns and serials that
// make a backtracking engine take seconds or recurse once per character:
// every check answers within 10 ms (the figure is the time per check).
#include <benchmark/benchmark.h>

#include <string>

#include "run/Serials.h"

namespace {

using namespace j45x;

struct Hostile {
    const char* pattern;
    std::string serial;
};

const Hostile kCases[] = {
    {"(a+)+$", std::string(31, 'a') + "!"},
    {"^([A-Z0-9]+-?)+$", "SN-" + std::string(27, 'A') + "a"},
    {"^([A-Z0-9]+-?)+$", std::string(64, 'A') + "a"},
    {"(x+x+)+y", std::string(64, 'x')},
    {".*", std::string(40000, 'S')},
    {kDefaultSerialPattern, "SN-0001"},
};

void BM_SerialCheck(benchmark::State& state) {
    const Hostile& c = kCases[state.range(0)];
    ToolConfig config;
    config.serialPattern = c.pattern;
    const SerialRules rules(config);
    for (auto _ : state) benchmark::DoNotOptimize(rules.Refusal(c.serial));
    state.SetLabel(std::string(c.pattern) + " on " + std::to_string(c.serial.size()) + " characters");
}
BENCHMARK(BM_SerialCheck)->DenseRange(0, sizeof kCases / sizeof kCases[0] - 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
