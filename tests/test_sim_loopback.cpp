// The simulated port registers and loopback engine, driven register by register.
#include <gtest/gtest.h>

#include "TestStation.h"

namespace j45x::test {
namespace {

using sim::LoopOutcome;

// Register blocks of the two ports. The same offsets apply to both: 0x42 control, 0x43 status,
// 0x94 internal or external, 0xB2 generation, 0xE0 power.
constexpr uint32_t kP0 = 0x0C00, kP1 = 0x0D00;

// Drives one controller's registers directly; each access takes 100 ms of the
// station's clock, as a register access of the tool does.
class Regs {
public:
    // Keeps references into the station, so the station must outlive this object.
    explicit Regs(TestStation& bench) : m_fn(bench.Function()), m_clock(bench.clock) {}
    uint8_t Read(uint32_t reg) {
        // The value is sampled before the clock moves, so the nth reading after power-on happens
        // at (n - 1) * 100 ms.
        const uint8_t v = static_cast<uint8_t>(m_fn.ReadMmio(reg, 1));
        m_clock.Advance(kAccessUs);
        return v;
    }
    void Write(uint32_t reg, uint8_t value) {
        m_fn.WriteMmio(reg, 1, value);
        m_clock.Advance(kAccessUs);
    }
    // Resets by taking the two low bits of 0x0A02 down and up again while keeping the others. This
    // costs four accesses, 400 ms.
    void Pulse() {
        Write(0x0A02, Read(0x0A02) & ~3);
        Write(0x0A02, Read(0x0A02) | 3);
    }
    // What a correct script does up to the start of a run.
    void Prepare(uint32_t p, bool internal) {
        // The reset has to come first, because it clears the control register and the low bits of
        // 0x0E58 that are set up below.
        Pulse();
        Write(0x0E58, Read(0x0E58) | 3);
        Write(p + 0x94, internal ? 1 : 0);
        // Waits for the power bit for at most 100 readings, then carries on without reporting a
        // failure.
        for (int i = 0; i < 100 && (Read(p + 0xE0) & 0x80) == 0; ++i) {
        }
        Write(p + 0x42, 0x01);
    }
    // Stops the previous run as the script does, then starts one.
    void Start(uint32_t p, uint8_t genCode) {
        // Drops the start bit 0x02 but keeps enable. Generation and armed status are written
        // before the final 0x03, since the engine looks at both when the run starts.
        Write(p + 0x42, Read(p + 0x42) & 0x0D);
        Write(p + 0xB2, genCode);
        Write(p + 0x43, 0x02);
        Write(p + 0x42, 0x03);
    }
    // The status after up to n readings, stopping at done.
    uint8_t Poll(uint32_t p, int n) {
        // Bit 0 means done and bit 1 is the armed or failed bit: 0x02 is still waiting, 0x01
        // passed, 0x03 failed.
        uint8_t status = 0;
        for (int i = 0; i < n && (status & 1) == 0; ++i) status = Read(p + 0x43);
        return status;
    }

private:
    static constexpr uint64_t kAccessUs = 100'000;
    sim::SimFunction& m_fn;
    VirtualClock& m_clock;
};

TEST(SimLoopback, PowerBitShowsFromTheGivenReadingAndRestartsOnReset) {
    // Readings 100 ms apart from power-on: the third shows the bit.
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "power_ready_ms": 200 }, { "power_ready_ms": "never" } ] })");
    Regs r(bench);
    EXPECT_EQ(r.Read(kP0 + 0xE0) & 0x80, 0);
    EXPECT_EQ(r.Read(kP0 + 0xE0) & 0x80, 0);
    EXPECT_EQ(r.Read(kP0 + 0xE0) & 0x80, 0x80);
    EXPECT_EQ(r.Read(kP0 + 0xE0) & 0x80, 0x80);
    // The 200 ms count again from the last write of the pulse. The next reading comes 100 ms
    // later, so the bit is down.
    r.Pulse();
    EXPECT_EQ(bench.Engine().Resets(), 1u);
    EXPECT_EQ(r.Read(kP0 + 0xE0) & 0x80, 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(r.Read(kP1 + 0xE0) & 0x80, 0);
}

// Codes 0x10, 0x20 and 0x40 select gen1, gen2 and gen3. A plain "pass" for a mode holds for its
// generations, and "never" leaves the run armed without end.
TEST(SimLoopback, OutcomesFollowPortModeAndGeneration) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [
        { "internal": { "gen1": "pass", "gen2": "fail", "gen3": { "result": "pass", "done_ms": 300 } },
          "external": "pass" },
        { "internal": "never" } ] })");
    Regs r(bench);
    r.Prepare(kP0, true);
    r.Start(kP0, 0x10);
    EXPECT_EQ(r.Poll(kP0, 1), 0x01);
    r.Start(kP0, 0x20);
    EXPECT_EQ(r.Poll(kP0, 1), 0x03);
    r.Start(kP0, 0x40);
    // The start write itself takes 100 ms, so these readings fall 100 and 200 ms after the start,
    // short of the 300 ms set for gen3.
    EXPECT_EQ(r.Poll(kP0, 2), 0x02);  // armed, not yet done
    EXPECT_EQ(r.Poll(kP0, 1), 0x01);  // the third reading
    r.Write(kP0 + 0x94, 0);           // external, plug fitted
    r.Start(kP0, 0x20);
    EXPECT_EQ(r.Poll(kP0, 1), 0x01);
    r.Prepare(kP1, true);
    r.Start(kP1, 0x10);
    EXPECT_EQ(r.Poll(kP1, 50), 0x02);
    EXPECT_TRUE(bench.Engine().Running(1));
    // Both ports were driven in the proper order, so the engine has nothing to note.
    EXPECT_TRUE(bench.Engine().Notes().empty());
}

TEST(SimLoopback, ExternalFailsWithoutAPlugByDefault) {
    TestStation bench = TestStation::Loopback();
    Regs r(bench);
    r.Prepare(kP1, false);
    r.Start(kP1, 0x10);
    EXPECT_EQ(r.Poll(kP1, 1), 0x03);
}

TEST(SimLoopback, ReportsForTheGenerationSelectedAtTheStart) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": { "gen1": { "result": "pass", "done_ms": 200 }, "gen2": "fail" } } ] })");
    Regs r(bench);
    r.Prepare(kP0, true);
    r.Start(kP0, 0x10);
    // Switches to gen2, which is set to fail, while the gen1 run is still going. The pass and the
    // recorded code 0x10 show that the choice was fixed at the start.
    r.Write(kP0 + 0xB2, 0x20);
    EXPECT_EQ(r.Poll(kP0, 3), 0x01);
    ASSERT_EQ(bench.Engine().Runs().size(), 1u);
    EXPECT_EQ(bench.Engine().Runs()[0].genCode, 0x10);
}

// What a wrong script does shows as a failed or a silent engine, with a note.
TEST(SimLoopback, MisstepsShowAsFailures) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*misstep)(Regs&);
        uint8_t status;  // after a few readings
        const char* note;
    };
    // 0x02 means that the run never began and the status stayed armed, 0x03 that it ran and
    // failed, and 0x00 that the reset wiped the armed status too. Code 0x30 is 0x10 and 0x20
    // together, so no single generation is chosen.
    const Case cases[] = {
        {"not enabled", [](Regs& r) { r.Write(kP0 + 0x42, 0); }, 0x02, "port 0: start without enable"},
        {"not armed", [](Regs& r) { r.Write(kP0 + 0x43, 0x00); }, 0x03, "port 0: start without the status armed"},
        {"0x0E58 cleared", [](Regs& r) { r.Write(0x0E58, 0); }, 0x03, "port 0: cannot link: 0x0E58"},
        {"two generations", [](Regs& r) { r.Write(kP0 + 0xB2, 0x30); }, 0x03,
         "port 0: cannot link: no single generation"},
        {"no Gen3", [](Regs& r) { r.Write(kP0 + 0xB2, 0x40); }, 0x03, "port 0: cannot link: Gen3 not supported"},
        {"reset after the power wait", [](Regs& r) { r.Pulse(); }, 0x00, "port 0: start without enable"},
    };
    for (const Case& c : cases) {
        // A new station for each case, so the single expected note belongs to this misstep. Gen3
        // is off throughout, which matters only to the case that selects 0x40.
        TestStation bench = TestStation::Loopback(R"({ "gen3": false })");
        Regs r(bench);
        r.Prepare(kP0, true);
        r.Write(kP0 + 0xB2, 0x10);
        r.Write(kP0 + 0x43, 0x02);
        c.misstep(r);
        // Adds the start bit to whatever control holds now; writing 0x03 would restore the enable
        // bit that some missteps take away.
        r.Write(kP0 + 0x42, r.Read(kP0 + 0x42) | 0x02);
        EXPECT_EQ(r.Poll(kP0, 5), c.status) << c.name;
        ASSERT_EQ(bench.Engine().Notes().size(), 1u) << c.name;
        // A search limited to position 0 is a prefix test, so a note may carry further detail
        // after the expected text.
        EXPECT_EQ(bench.Engine().Notes()[0].rfind(c.note, 0), 0u) << c.name << ": " << bench.Engine().Notes()[0];
    }
}

TEST(SimLoopback, WideAccessesReachTheByteRegisters) {
    TestStation bench = TestStation::Loopback();
    sim::SimFunction& fn = bench.Function();
    Regs r(bench);
    r.Prepare(kP0, true);
    fn.WriteMmio(kP0 + 0xB0, 4, 0x00100000);  // select Gen1 at 0xB2
    // Low byte first, so 0x03 lands at 0x42 and 0x02 at 0x43. Arming and starting in one access
    // must count as a properly armed start.
    fn.WriteMmio(kP0 + 0x40, 4, 0x02030000);  // status armed, enable and start
    // These writes bypass Regs and do not move the clock, so the time has to be added by hand.
    bench.clock.Advance(100'000);           // the run's time
    EXPECT_EQ(fn.ReadMmio(kP0 + 0x40, 4) >> 24, 0x01u);
    EXPECT_EQ(bench.Engine().Runs().size(), 1u);
}

// A reset stops the run and clears control and the low bits of 0x0E58 either way; the two PHY
// registers are lost only when the station asks for it.
TEST(SimLoopback, ResetClearsControlAndOptionallyThePhy) {
    for (bool clears : {false, true}) {
        TestStation bench = TestStation::Loopback(std::string(R"({ "reset_clears_phy": )") + (clears ? "true" : "false") + " }");
        Regs r(bench);
        r.Prepare(kP0, true);
        r.Start(kP0, 0x10);
        r.Pulse();
        EXPECT_EQ(r.Read(kP0 + 0x42), 0);
        EXPECT_EQ(r.Read(0x0E58) & 3, 0);
        EXPECT_FALSE(bench.Engine().Running(0));
        EXPECT_EQ(bench.Function().Register32(0x0CA4), clears ? 0u : 0x3A2A1A0Au);
        EXPECT_EQ(bench.Function().Register32(0x0DAC), clears ? 0u : 0xDDEEFF01u);
    }
}

TEST(SimLoopback, Gen3FieldSetsTheSupportBit) {
    EXPECT_EQ(TestStation::Loopback(R"({ "gen3": false })").Reg8(0x0A04) & 0x10, 0);
    // The field changes bit 4 alone: 0x01 from the register list becomes 0x11.
    EXPECT_EQ(TestStation::Loopback(R"({ "gen3": true })", 1, R"({ "0x0A04": "0x00000001" })").Reg8(0x0A04), 0x11);
    EXPECT_EQ(TestStation::Loopback("{}").Reg8(0x0A04), 0x10);  // the registers' value stands
}

TEST(SimLoopback, StationFileRefusesMalformedObjects) {
    struct Case {
        const char* loopback;
        const char* field;
    };
    // The closing quote in each field makes the match end at the full name, so an error that names
    // a deeper field does not count.
    const Case cases[] = {
        {R"({ "ports": [ { "internal": "maybe" } ] })", "controller.loopback.ports[0].internal'"},
        {R"({ "ports": [ { "internal": { "gen4": "pass" } } ] })", "loopback.ports[0].internal.gen4'"},
        {R"({ "ports": [ {}, { "external": { "gen2": { "done_ms": 0 } } } ] })",
         "loopback.ports[1].external.gen2.done_ms'"},
        {R"({ "ports": [ {}, { "external": { "gen2": { "done_at": 2 } } } ] })",
         "loopback.ports[1].external.gen2.done_at'"},
        {R"({ "ports": [ { "power_ready_at": 1 } ] })", "loopback.ports[0].power_ready_at'"},
        {R"({ "ports": [ { "power_ready_ms": "soon" } ] })", "loopback.ports[0].power_ready_ms'"},
        {R"({ "ports": [ { "power_ready_ms": 4000000 } ] })", "loopback.ports[0].power_ready_ms'"},
        {R"({ "ports": [ {}, {}, {} ] })", "loopback.ports'"},
        {R"({ "gen3": 1 })", "loopback.gen3'"},
        {R"([])", "controller.loopback'"},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        std::string error;
        std::string text = R"({ "functions": [ )" + ControllerEntry(0, c.loopback, "{}") + " ] }";
        EXPECT_EQ(sim::BuildStationFromText(text, ".", clock, error), nullptr) << c.loopback;
        // Entries that start with "controller" are used as they are; the others get it put in
        // front, so "loopback.gen3'" is looked up as "field
        // 'functions[0].controller.loopback.gen3'".
        EXPECT_NE(error.find(std::string("field 'functions[0].") + (c.field[0] == 'c' ? "" : "controller.") + c.field),
                  std::string::npos)
            << error;
    }
}

}  // namespace
}  // namespace j45x::test
