// What a 128 KB firmware update and check cost on the simulated station,
// against what the SPI interface allows. Run: build/bin/bench_flash_update
//
// Every figure is printed with its floor and the ratio, for accesses of 1 us
// (bare metal) and 19 us (a virtual machine) side by side, on a virtual clock
// charged with that time per access:
//  - calls per update on a part with 256-byte pages (MX25L100(2)5C/1006E),
//    with 32-byte pages (MX25L1021E) and on the SST part (SST25VF010A, one
//    byte per command), and per check. The interface's floor is one control
//    write, one busy read and one data access per 4 bytes moved (128 KB
//    programmed, 64 KB blank-checked, 128 KB verified; a check only
//    verifies), plus the readings that still show a step busy where the
//    station's interface makes them (its default, second table). Every page
//    type adds what each page's own commands need at least: its write enable
//    (a 1-byte step and the end, 4 calls), one reading of the latch and one
//    of the finished program (a read-status command: 1-byte send, 1-byte
//    receive, end, 7 calls each) and the program command's own step and end
//    (4 calls): 22 calls a page. An SST byte is its 2-byte step and its end.
//  - update wall time against floor calls x access time + the flash's busy
//    time that no access of the floor can run beside (every program, erase
//    and status write as the simulated part takes it, less a status reading
//    per page program, or the next byte's data-register write per SST byte)
//    + the fixed pauses. The tool's own calls are not in its floor: excess
//    calls show.
// Then the CPU time of the same updates on the system clock (real time, the
// station's accesses costing what they cost), against their wall time.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestStation.h"

namespace {

using namespace j45x;

constexpr uint32_t kImageSize = 128 * 1024;
constexpr int kRowPages256 = 2;  // MX25L100(2)5C/1006E
constexpr int kRowPages32 = 4;   // MX25L1021E
constexpr int kRowSst = 49;      // SST25VF010A
constexpr uint32_t kBlankCheckedBytes = 64 * 1024;
constexpr double kCallsPerFourBytes = 3;
constexpr double kCallsPerPageAtLeast = 22;
constexpr double kCallsPerStatusReading = 7;

// Forwards to a clock and adds up the pauses of whole milliseconds of 10 ms
// or more: the procedure's fixed pauses (the status waits pause less).
class FixedPauseCounter final : public IClock {
public:
    explicit FixedPauseCounter(IClock& inner) : m_inner(inner) {}
    uint64_t NowMs() override { return m_inner.NowMs(); }
    uint64_t NowUs() override { return m_inner.NowUs(); }
    void Pause(uint32_t ms) override {
        if (ms >= 10) m_fixedMs += ms;
        m_inner.Pause(ms);
    }
    void PauseUs(uint64_t us) override { m_inner.PauseUs(us); }
    void Charge(uint64_t us) override { m_inner.Charge(us); }
    uint64_t FixedMs() const { return m_fixedMs; }

private:
    IClock& m_inner;
    uint64_t m_fixedMs = 0;
};

// The station's "flash" object; busyReadings < 0: the station's default.
std::string FlashJson(int row, int busyReadings) {
    std::string flash = R"({ "part": )" + std::to_string(row);
    if (busyReadings >= 0) flash += R"(, "spi_busy_readings": )" + std::to_string(busyReadings);
    return flash + " }";
}

std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageSize);
    uint32_t x = 0x4512;
    for (uint8_t& b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

struct Run {
    int32_t rc = 0;
    uint64_t calls = 0;
    double wallUs = 0;
    double busyUs = 0;
    double fixedUs = 0;
    double cpuUs = 0;
};

double ThreadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One update (bUpdate 1) or check of the image on a fresh station.
Run RunProcedure(IClock& base, int row, int accessUs, int busyReadings, uint8_t bUpdate,
                 const std::vector<uint8_t>& image) {
    FixedPauseCounter clock(base);
    test::TestStation s(test::OneControllerStation(FlashJson(row, busyReadings), accessUs), ".", &clock);
    sim::SimStation& station = s.station;
    sim::SpiFlashModel& flash = s.Flash();
    if (!bUpdate) std::copy(image.begin(), image.end(), flash.Content().begin());
    station.ResetStats();
    const uint64_t busyBefore = flash.BusyTotalUs();
    const uint64_t startUs = clock.NowUs();
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuUs();
    Run r;
    r.rc = s.ops.Update_Firmware_Check(0, s.record, g_aFlashPartTable[row - 1], image.data(), kImageSize, bUpdate);
    r.cpuUs = ThreadCpuUs() - cpuStart;
    r.calls = station.Stats().Total();
    const bool bVirtual = dynamic_cast<VirtualClock*>(&base) != nullptr;
    r.wallUs = bVirtual ? static_cast<double>(clock.NowUs() - startUs)
                        : std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart).count();
    r.busyUs = static_cast<double>(flash.BusyTotalUs() - busyBefore);
    r.fixedUs = static_cast<double>(clock.FixedMs()) * 1000.0;
    return r;
}

Run Virtual(int row, int accessUs, int busyReadings, uint8_t bUpdate, const std::vector<uint8_t>& image) {
    VirtualClock clock;
    return RunProcedure(clock, row, accessUs, busyReadings, bUpdate, image);
}

// A cell: value, floor, ratio, and '!' where the ratio misses the goal.
void Cell(bool bOk, double value, double floor, double goal) {
    if (!bOk) {
        std::printf(" | %32s", "FAILED");
        return;
    }
    std::printf(" | %12.0f %12.0f %5.3f%s", value, floor, value / floor, value / floor <= goal ? " " : "!");
}

// busyReadings: readings of the SPI interface's control register that still
// show a step busy (0: done by the first reading, the interface the floor
// assumes; -1: the station's default). A step is over after kSpiStepMaxUs
// however few readings were made, so at 19 us per access it never reads busy.
// The floors count the busy readings a step shows at each access time.
void Table(const std::vector<uint8_t>& image, int busyReadings) {
    const int access[2] = {1, 19};
    auto both = [&](int row, uint8_t bUpdate) {
        return std::array<Run, 2>{Virtual(row, access[0], busyReadings, bUpdate, image),
                                  Virtual(row, access[1], busyReadings, bUpdate, image)};
    };
    const auto u256 = both(kRowPages256, 1), u32 = both(kRowPages32, 1), check = both(kRowPages256, 0),
               sst = both(kRowSst, 1);
    const int busy = busyReadings < 0 ? static_cast<int>(sim::kDefaultSpiBusyReadings) : busyReadings;
    // Readings of a step made before its time is over: at t, 2t, ... after its start.
    auto busyAt = [&](int accessUs) {
        return std::min<int>(busy, static_cast<int>((sim::kSpiStepMaxUs + accessUs - 1) / accessUs) - 1);
    };
    // Every step is one control write, 1 + its busy readings of the control
    // register and one data access. A page's own commands make 6 steps: the
    // write enable, two status readings of two steps each, the program command.
    auto perStep = [&](int i) { return kCallsPerFourBytes + busyAt(access[i]); };
    auto movedFloor = [&](int i) { return (kImageSize + kBlankCheckedBytes + kImageSize) / 4.0 * perStep(i); };
    auto checkFloor = [&](int i) { return kImageSize / 4.0 * perStep(i); };
    // Every page type pays its pages' own commands.
    auto pagesFloor = [&](int i, uint32_t pageBytes) {
        return movedFloor(i) + (kCallsPerPageAtLeast + 6 * busyAt(access[i])) * (kImageSize / pageBytes);
    };
    auto floor256 = [&](int i) { return pagesFloor(i, 256); };
    auto floor32 = [&](int i) { return pagesFloor(i, 32); };
    // An SST byte after the first: its 2-byte step (command and byte) and the
    // end that starts it; no status reading where the byte's longest time has
    // passed by the next step.
    auto floorSst = [&](int i) {
        return (kBlankCheckedBytes + kImageSize) / 4.0 * perStep(i) + (kImageSize - 1) * (perStep(i) + 1);
    };
    // Of each program's busy time, only what no access of the floor can run
    // beside: a page program's one status reading (7 calls and its steps'
    // busy readings); beside an SST byte, the next byte's data-register write.
    auto hiddenPerProgram = [&](int i, bool bSst) {
        return bSst ? 1.0 * access[i] : (kCallsPerStatusReading + 2 * busyAt(access[i])) * access[i];
    };
    auto wallFloor = [&](const Run& r, int i, double floorCalls, uint32_t programs, bool bSst) {
        const double busy = std::max(0.0, r.busyUs - programs * hiddenPerProgram(i, bSst));
        return floorCalls * access[i] + busy + r.fixedUs;
    };

    std::printf("\nSPI interface busy for %d reading(s) (at most %u us) after each step start; virtual clock charged"
                " per access\n",
                busy, static_cast<unsigned>(sim::kSpiStepMaxUs));
    std::printf("%-44s | %32s | %32s | goal\n", "figure: value floor ratio", "access 1 us", "access 19 us");
    auto calls = [&](const char* figure, const std::array<Run, 2>& runs, auto floor, double goal) {
        std::printf("%-44s", figure);
        for (int i = 0; i < 2; ++i) Cell(runs[i].rc == 0, double(runs[i].calls), floor(i), goal);
        std::printf(" | <= %.2f\n", goal);
    };
    calls("calls per update, 256-byte pages", u256, floor256, 1.10);
    calls("calls per update, 32-byte pages", u32, floor32, 1.15);
    calls("calls per check", check, checkFloor, 1.05);
    calls("calls per update, SST", sst, floorSst, 1.10);
    auto wall = [&](const char* figure, const std::array<Run, 2>& runs, auto floor, uint32_t programs, bool bSst,
                    double goal) {
        std::printf("%-44s", figure);
        for (int i = 0; i < 2; ++i) {
            const Run& r = runs[i];
            Cell(r.rc == 0, r.wallUs, wallFloor(r, i, floor(i), programs, bSst), goal);
        }
        std::printf(" | <= %.2f\n", goal);
    };
    wall("update wall time, 256-byte pages (us)", u256, floor256, kImageSize / 256, false, 1.02);
    wall("update wall time, 32-byte pages (us)", u32, floor32, kImageSize / 32, false, 1.02);
    wall("update wall time, SST (us)", sst, floorSst, kImageSize, true, 1.10);
    const char* names[3] = {"256-byte pages", "32-byte pages", "SST"};
    const std::array<Run, 2>* runs[3] = {&u256, &u32, &sst};
    for (int i = 0; i < 3; ++i) {
        std::printf("  flash busy + fixed pauses (us), %-14s", names[i]);
        for (const Run& r : *runs[i]) std::printf(" | %16.0f %15.0f", r.busyUs, r.fixedUs);
        std::printf(" |\n");
    }
}

}  // namespace

int main() {
    const std::vector<uint8_t> image = Image();
    Table(image, 0);
    Table(image, -1);
    std::printf("\nSystem clock (real time), station accesses at their own cost, its default SPI interface\n");
    for (int row : {kRowPages256, kRowSst}) {
        SystemClock clock;
        const Run r = RunProcedure(clock, row, 0, -1, 1, image);
        std::printf("%-44s | cpu %9.0f us  wall %9.0f us  %5.2f%%%s | %s (%.0f calls)\n",
                    row == kRowSst ? "CPU of an SST update" : "CPU of a 256-byte-page update", r.cpuUs, r.wallUs,
                    100.0 * r.cpuUs / r.wallUs, r.rc == 0 ? "" : " FAILED", row == kRowSst ? "(no goal)" : "< 5%",
                    double(r.calls));
    }
    return 0;
}
