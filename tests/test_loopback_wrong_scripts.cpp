// Wrong loopback scripts, each driven against the simulated engine: the
// engine must fail every one of them, while the same script without its
// mistake passes (and so does the tool's own script).
#include <gtest/gtest.h>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

struct Mistakes {
    bool noReset = false;
    bool resetAfterRestore = false;
    bool noRestore = false;
    bool enableWithStart = false;
    bool selectOverwrites = false;
    bool noFinalZero = false;
    bool noPauses = false;
    bool passWithoutStart = false;
    bool writesGen3 = false;
};

constexpr uint16_t kP0 = 0x0C00;
constexpr uint8_t kCodes[3] = {0x10, 0x20, 0x40};

// The loopback script on port 0 written out register by register, with the
// chosen mistakes. Result: the failure mask, or -9 when the power sequence
// never showed finished.
class Script {
public:
    Script(TestStation& bench, Mistakes m) : m_b(bench), m_m(m) {}

    int32_t Run(uint8_t genMask) {
        uint8_t phy[2][16];
        for (int port = 0; port < 2; ++port)
            for (uint16_t i = 0; i < 16; ++i) phy[port][i] = Rd(uint16_t(0x0CA0 + 0x100 * port + i));
        if (!m_m.noReset && !m_m.resetAfterRestore) Reset();
        if (!m_m.noRestore)
            for (int port = 0; port < 2; ++port)
                for (uint16_t i = 0; i < 16; ++i) Wr(uint16_t(0x0CA0 + 0x100 * port + i), phy[port][i]);
        if (m_m.resetAfterRestore) Reset();
        Wr(0x0E58, Rd(0x0E58) | 0x03);
        Wr(kP0 + 0x94, Rd(kP0 + 0x94) | 0x01);
        bool powered = false;
        for (int i = 0; i < 20 && !powered; ++i) {
            powered = (Rd(kP0 + 0xE0) & 0x80) != 0;
            Pause(100);
        }
        if (!powered) return ERR_TIMEOUT;
        if (!m_m.enableWithStart) Wr(kP0 + 0x42, Rd(kP0 + 0x42) | 0x01);
        if (m_m.writesGen3) Wr(0x0A04, Rd(0x0A04) | 0x10);
        int32_t mask = 0;
        for (int n = 0; n < 3; ++n) {
            if ((genMask & kCodes[n]) == 0) continue;
            Wr(kP0 + 0xB2, m_m.selectOverwrites ? kCodes[n] : uint8_t((Rd(kP0 + 0xB2) & 0x8F) | kCodes[n]));
            Pause(100);
            Wr(kP0 + 0x43, 0x02);
            Pause(100);
            if (m_m.passWithoutStart) Wr(kP0 + 0x43, 0x01);
            else Wr(kP0 + 0x42, Rd(kP0 + 0x42) | (m_m.enableWithStart ? 0x03 : 0x02));
            uint8_t status = Rd(kP0 + 0x43);
            for (int re = 0; re < 2 && (status & 0x01) == 0; ++re) {
                status = Rd(kP0 + 0x43);
                Pause(10);
            }
            if ((status & 0x01) == 0) {
                Wr(kP0 + 0x42, 0);
                return mask | (1 << n);
            }
            Wr(kP0 + 0x42, Rd(kP0 + 0x42) & 0x0D);
            if (Rd(kP0 + 0x43) & 0x02) mask |= 1 << n;
        }
        if (!m_m.noFinalZero) Wr(kP0 + 0x42, 0);
        return mask;
    }

private:
    // Paced: the tool's register access (100 ms and more per access); without
    // pauses: straight at the registers, no time passing at all.
    uint8_t Rd(uint16_t reg) {
        if (m_m.noPauses) return static_cast<uint8_t>(m_b.Function().ReadMmio(reg, 1));
        uint8_t v = 0;
        m_b.ops.ReadRegister(m_b.Record(), reg, &v, 1);
        return v;
    }
    void Wr(uint16_t reg, uint8_t value) {
        if (m_m.noPauses) m_b.Function().WriteMmio(reg, 1, value);
        else m_b.ops.WriteRegister(m_b.Record(), reg, &value, 1);
    }
    void Pause(uint32_t ms) {
        if (!m_m.noPauses) m_b.clock.Pause(ms);
    }
    void Reset() {
        Wr(0x0A02, Rd(0x0A02) & ~0x03);
        Wr(0x0A02, Rd(0x0A02) | 0x03);
    }

    TestStation& m_b;
    Mistakes m_m;
};

struct WrongScript {
    const char* name;
    Mistakes mistakes;
    const char* loopback;   // the station's "loopback" object
    const char* registers;  // null: the factory registers
    uint8_t genMask;
    const char* note;       // the engine's note on it
    uint8_t rightMask = 0;  // the generations the right script tests; 0: genMask
};
void PrintTo(const WrongScript& c, std::ostream* os) { *os << c.name; }

// P+0xB2 of port 0 carries mode bits (0x85) beside the generation select.
constexpr const char* kModeBitsRegisters =
    R"({ "0x0A00": "0x00030000", "0x0A04": "0x00000010", "0x0CA0": "0x11223344", "0x0CA4": "0x3A2A1A0A",
         "0x0CAC": "0x55667788", "0x0CB0": "0x00850000", "0x0DA0": "0x99AABBCC" })";

Mistakes Only(bool Mistakes::*field) {
    Mistakes m;
    m.*field = true;
    return m;
}

const WrongScript kWrongScripts[] = {
    {"WithoutTheResetPulse", Only(&Mistakes::noReset), "", nullptr, 0x30, "no port reset"},
    {"ResetAfterThePhyRestore", Only(&Mistakes::resetAfterRestore), R"({ "reset_clears_phy": true })", nullptr, 0x10,
     "PHY settings"},
    {"WithoutRestoringThePhy", Only(&Mistakes::noRestore), R"({ "reset_clears_phy": true })", nullptr, 0x10,
     "PHY settings"},
    {"EnableAndStartInOneWrite", Only(&Mistakes::enableWithStart), "", nullptr, 0x10, "enable and start in one write"},
    {"SelectOverwritesTheModeBits", Only(&Mistakes::selectOverwrites), "", kModeBitsRegisters, 0x30,
     "generation select overwrote"},
    {"NoPausesAtAll", Only(&Mistakes::noPauses), "", nullptr, 0x10, nullptr},
    {"PassValueWithoutARun", Only(&Mistakes::passWithoutStart), "", nullptr, 0x10, nullptr},
    // A controller without Gen3: the right script leaves Gen3 out.
    {"WritesTheGen3Capability", Only(&Mistakes::writesGen3), R"({ "gen3": false })", nullptr, 0x40,
     "read-only capabilities", 0x30},
};

class LoopbackWrongScript : public ::testing::TestWithParam<WrongScript> {};

TEST_P(LoopbackWrongScript, FailsOnTheEngineWhereTheRightScriptPasses) {
    const WrongScript& c = GetParam();
    const std::string registers = c.registers ? c.registers : kPlainRegisters;
    {
        TestStation right = TestStation::Loopback(c.loopback, 1, registers);
        const uint8_t mask = c.rightMask != 0 ? c.rightMask : c.genMask;
        EXPECT_EQ(Script(right, Mistakes{}).Run(mask), 0) << "the same script without the mistake";
        EXPECT_TRUE(right.Engine().Notes().empty());
        EXPECT_EQ(right.ops.LoopBackTest(right.Record(), 1, 0, mask), 0) << "the tool's script";
        EXPECT_TRUE(right.Engine().Notes().empty()) << right.Engine().Notes()[0];
    }
    TestStation wrong = TestStation::Loopback(c.loopback, 1, registers);
    EXPECT_NE(Script(wrong, c.mistakes).Run(c.genMask), 0);
    if (c.note != nullptr) {
        bool noted = false;
        for (const std::string& n : wrong.Engine().Notes()) noted = noted || n.find(c.note) != std::string::npos;
        EXPECT_TRUE(noted) << c.note;
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, LoopbackWrongScript, ::testing::ValuesIn(kWrongScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the final write of 0 (a test cut short, a program killed in the
// middle of one) the engine is still enabled when the next test resets the
// port: it is wedged, and a next test that does not stop it first fails
// until 0 is written. The tool's own test stops it before the reset and
// passes at once. The unload notes it too.
TEST(LoopbackWrongScript, WithoutTheFinalWriteOfZeroTheNextTestFails) {
    TestStation bench = TestStation::Loopback();
    EXPECT_EQ(Script(bench, Only(&Mistakes::noFinalZero)).Run(0x10), 0);
    EXPECT_NE(Script(bench, Mistakes{}).Run(0x10), 0) << "a test that does not look for the enabled engine";
    ASSERT_FALSE(bench.Engine().Notes().empty());
    EXPECT_NE(bench.Engine().Notes()[0].find("wedged"), std::string::npos);
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x10), 0) << "the final 0 cleared it";

    // Either port's engine, as a killed program leaves it: the reset is the
    // controller's, so the other port's engine would be wedged as well.
    for (const int left : {0, 1}) {
        TestStation killed = TestStation::Loopback();
        const uint8_t enable = 0x01;
        killed.ops.WriteRegister(killed.Record(), uint16_t(0x0C42 + 0x100 * left), &enable, 1);
        ScopedLogCapture log;
        EXPECT_EQ(killed.ops.LoopBackTest(killed.Record(), 1, 0, 0x10), 0) << "engine of port " << left;
        EXPECT_TRUE(killed.Engine().Notes().empty()) << killed.Engine().Notes()[0];
        EXPECT_EQ(log.CountTraces("Port " + std::to_string(left) + " loopback engine left enabled: stopped"), 1u);
        EXPECT_EQ(Script(killed, Mistakes{}).Run(0x10), 0) << "nothing left wedged for the next test";
    }

    TestStation right = TestStation::Loopback();
    EXPECT_EQ(Script(right, Mistakes{}).Run(0x10), 0);
    EXPECT_EQ(right.ops.LoopBackTest(right.Record(), 1, 0, 0x10), 0);
    EXPECT_EQ(Script(right, Mistakes{}).Run(0x70), 0);

    TestStation left = TestStation::Loopback();
    Script(left, Only(&Mistakes::noFinalZero)).Run(0x10);
    left.station.UnloadZelIODriver();
    ASSERT_FALSE(left.Engine().Notes().empty());
    EXPECT_NE(left.Engine().Notes().back().find("engine left enabled"), std::string::npos);
    EXPECT_EQ(left.station.Misuse().loopback, 1u);
}

// The rule a run starts by: a 0-to-1 edge of the start bit. A start bit held
// high (written again with the bit set) does not start another run.
TEST(SimLoopback, AStartBitHeldHighDoesNotRestartTheRun) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": { "gen1": "pass", "gen2": "fail" } } ] })");
    TestStation* b = &bench;
    auto rd = [b](uint16_t reg) {
        uint8_t v = 0;
        b->ops.ReadRegister(b->Record(), reg, &v, 1);
        return v;
    };
    auto wr = [b](uint16_t reg, uint8_t v) { b->ops.WriteRegister(b->Record(), reg, &v, 1); };
    ASSERT_EQ(bench.ops.PulseControlBits(bench.Record()), 0);
    wr(0x0E58, 0x03);
    wr(kP0 + 0x94, 0x01);
    bench.clock.Pause(1000);
    wr(kP0 + 0x42, 0x01);
    wr(kP0 + 0xB2, 0x10);
    wr(kP0 + 0x43, 0x02);
    wr(kP0 + 0x42, 0x03);
    EXPECT_EQ(rd(kP0 + 0x43), 0x01);
    wr(kP0 + 0xB2, 0x20);
    wr(kP0 + 0x43, 0x02);
    wr(kP0 + 0x42, 0x03);  // held high: no edge
    bench.clock.Pause(1000);
    EXPECT_EQ(rd(kP0 + 0x43), 0x02) << "armed, never run";
    EXPECT_EQ(bench.Engine().Runs().size(), 1u);
    wr(kP0 + 0x42, 0x01);
    wr(kP0 + 0x42, 0x03);  // a new edge: a Gen2 run, which fails
    EXPECT_EQ(rd(kP0 + 0x43), 0x03);
    ASSERT_EQ(bench.Engine().Runs().size(), 2u);
    EXPECT_EQ(bench.Engine().Runs()[1].genCode, 0x20);
}

}  // namespace
}  // namespace j45x::test
