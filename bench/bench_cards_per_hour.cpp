// The station's throughput: cards per hour of the tool's own time (no card
// handling), for 1 to 4 controllers, one after the other and side by side
// (tool configuration parallel_run), at register pauses of 100 ms (the
// described pacing), 10 ms and 1 ms. Each run is an auto-mode run of a
// 128 KB update and the three-generation loopback test on both ports, on a
// clock scaled by the argument. Run: build/bin/bench_cards_per_hour
//
// A cell is cards per hour, with the run's clock seconds; "FAIL" where a card
// failed. The simulated cards finish a loopback run in 5 ms; with the
// station's default 50 ms run the loopback fails at 10 ms and 1 ms (not done
// by the third status reading): which pause a card copes with is the site's
// to qualify.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "BenchRun.h"

int main(int argc, char** argv) {
    using namespace j45x::bench;
    const double scale = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "j45x-bench-cards-per-hour";
    WriteBaseImage(dir);
    std::printf("Cards per hour (run clock seconds), 128 KB update + loopback Gen1-3 on both ports, clock x%.0f\n",
                scale);
    std::printf("%-9s %-9s", "pause_ms", "mode");
    for (int n = 1; n <= 4; ++n) std::printf(" | %d controller%s   ", n, n == 1 ? " " : "s");
    std::printf("\n");
    for (uint32_t pauseMs : {100u, 10u, 1u}) {
        for (bool bParallel : {false, true}) {
            std::printf("%-9u %-9s", pauseMs, bParallel ? "parallel" : "serial");
            for (int n = 1; n <= 4; ++n) {
                const RunFigures f = RunCards(dir, scale, n, bParallel, pauseMs);
                if (f.code == 0)
                    std::printf(" | %6.0f (%5.1f s)", n * 3600.0 / f.clockS, f.clockS);
                else
                    std::printf(" | FAIL   (%5.1f s)", f.clockS);
                std::fflush(stdout);
            }
            std::printf("\n");
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
