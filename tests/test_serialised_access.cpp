// The access library that workers side by side share: a whole flash command
// is one turn, so no other worker's call falls between its steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "TestStation.h"
#include "hw/SerialisedAccessLib.h"

namespace j45x::test {
namespace {

constexpr char kTwoFlashes[] = R"({ "access_time_us": 0, "functions": [
    { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
      "controller": { "flash": { "part": 2 } } },
    { "bus": 3, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
      "controller": { "flash": { "part": 2 } } } ] })";

// Lengths of the stretches of accesses to one bus, in journal order.
std::vector<size_t> Stretches(const std::vector<sim::Access>& journal) {
    std::vector<size_t> out;
    for (size_t i = 0; i < journal.size(); ++i) {
        if (i == 0 || journal[i].bus != journal[i - 1].bus) out.push_back(0);
        ++out.back();
    }
    return out;
}

TEST(SerialisedAccess, AReadCommandIsServedWholeWhileAnotherWorkerReads) {
    TestStation b(kTwoFlashes, ".", nullptr, true);
    SerialisedAccessLib shared(b.station);
    const std::vector<uint8_t> pattern = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    b.Fill(pattern, 0, 0);
    b.Fill(pattern, 0, 1);
    // One read alone gives the length of a read command on the bus.
    CSPICtl alone(shared, b.clock);
    uint8_t out[7] = {};
    ASSERT_EQ(alone.Read_Memory(b.Record(0), 0, 7, out), 0);
    const size_t perRead = b.station.Journal().size();
    b.station.ClearJournal();

    constexpr int kReads = 2000;
    std::atomic<int> ready{0};
    auto reader = [&](int n, bool& bOk) {
        CSPICtl spi(shared, b.clock);
        bOk = true;
        for (++ready; ready.load() < 2;) std::this_thread::yield();  // both start together
        for (int i = 0; i < kReads; ++i) {
            uint8_t got[7] = {};
            bOk = spi.Read_Memory(b.Record(n), 0, 7, got) == 0 && std::equal(got, got + 7, pattern.begin()) && bOk;
        }
    };
    bool ok0 = false, ok1 = false;
    std::thread t0(reader, 0, std::ref(ok0)), t1(reader, 1, std::ref(ok1));
    t0.join();
    t1.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
    ASSERT_EQ(b.station.Journal().size(), 2 * kReads * perRead);
    for (size_t stretch : Stretches(b.station.Journal())) EXPECT_EQ(stretch % perRead, 0u) << "a read was split";
}

}  // namespace
}  // namespace j45x::test
