// SATA test mode of one port, and the Set buttons over the controller table.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "ops/SetMode.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

// Exercises SetTestMode, which puts one port into a test mode, and SetModeAllControllers, which
// does so over the controller table. Each test builds a simulated station, presets registers or
// faults before the call, then checks the returned code, the recorded writes, the register
// contents and the captured traces. A port has a mode register (0x0CB2 or 0x0DB2), whose byte
// combines generation and kind, and a pattern register (0x0CC5 or 0x0DC5), of which only the low
// two bits change.
TEST(SetTestMode, Port1Gen3MftpSetsTheModeAndOnlyThePatternBits) {
    TestStation bench = TestStation::Loopback();
    // 0xF6 ends in the bits 10 and kind 2 needs 01, so the result is 0xF5: the upper six bits stay
    // and both low bits change.
    bench.Function().Registers()[0x0DC5] = 0xF6;
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.SetTestMode(bench.Record(), 1, 2, 0x40), 0);
    EXPECT_EQ(bench.WritesTo(0x0DB2), (std::vector<uint32_t>{0xC6}));
    EXPECT_EQ(bench.WritesTo(0x0DC5), (std::vector<uint32_t>{0xF5}));
    EXPECT_EQ(bench.Reg8(0x0DC5), 0xF5);
    EXPECT_EQ(log.CountTraces("\r\nCInterctl::SetTestMode:1531:^ ModRegAddr:0DB2 , SATAMod:C6 , TestModeAddr:0DC5 , "
                              "TestModeData:F5 \n"),
              1u);
    // Port 1's registers lie 0x100 above those of port 0, so a wrong port offset would show up as
    // a write here.
    EXPECT_TRUE(bench.WritesTo(0x0CB2).empty());
}

TEST(SetTestMode, LbpAtGen2OnPort0LeavesThePatternRegisterAlone) {
    TestStation bench = TestStation::Loopback();
    bench.Function().Registers()[0x0CC5] = 0x5B;
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.SetTestMode(bench.Record(), 0, 4, 0x20), 0);
    EXPECT_EQ(bench.WritesTo(0x0CB2), (std::vector<uint32_t>{0xAD}));
    EXPECT_TRUE(bench.WritesTo(0x0CC5).empty());
    EXPECT_EQ(bench.Reg8(0x0CC5), 0x5B);
    EXPECT_EQ(log.CountTraces("^ ModRegAddr:0CB2 , SATAMod:AD \n"), 1u);
}

// Every kind at every generation: the mode register value and the pattern bits.
TEST(SetTestMode, WritesTheTablesValues) {
    struct Case {
        uint8_t ucType, ucGen, ucMod;
        int iPattern;  // -1: not written
    };
    // Kinds 1 to 3 share the mode byte 0x80 | generation | 0x06 (0x40 gives 0xC6) and differ in
    // the pattern, 0 to 2. Kind 4 has the low nibble D and no pattern.
    const Case cases[] = {
        {1, 0x10, 0x96, 0}, {1, 0x20, 0xA6, 0}, {1, 0x40, 0xC6, 0}, {2, 0x10, 0x96, 1}, {2, 0x20, 0xA6, 1},
        {3, 0x10, 0x96, 2}, {3, 0x40, 0xC6, 2}, {4, 0x10, 0x9D, -1}, {4, 0x40, 0xCD, -1},
    };
    for (const Case& c : cases) {
        TestStation bench = TestStation::Loopback();
        // With all bits set beforehand, cleared bits become visible: kind 1 leaves 0xFC, kind 3
        // leaves 0xFE and kind 4 must leave 0xFF.
        bench.Function().Registers()[0x0CC5] = 0xFF;
        ASSERT_EQ(bench.ops.SetTestMode(bench.Record(), 0, c.ucType, c.ucGen), 0);
        EXPECT_EQ(bench.Reg8(0x0CB2), c.ucMod) << int(c.ucType) << "/" << int(c.ucGen);
        EXPECT_EQ(bench.Reg8(0x0CC5), c.iPattern < 0 ? 0xFF : (0xFC | c.iPattern)) << int(c.ucType);
    }
}

TEST(SetTestMode, RefusesBadArgumentsBeforeAnyWrite) {
    struct Case {
        uint8_t ucPort, ucType, ucGen;
        int32_t result;
        const char* trace;
    };
    // The rows fix the order of the checks: port, generation, kind. {1, 0, 0x00} is wrong in
    // generation and kind and gets the generation's trace. An unknown kind returns ERR_IO, while
    // the other two return ERR_INVALID_PARAMETER.
    const Case cases[] = {
        {2, 1, 0x10, ERR_INVALID_PARAMETER, "^ Input Port Number Error!!\r\n"},
        {2, 9, 0x30, ERR_INVALID_PARAMETER, "^ Input Port Number Error!!\r\n"},  // the port is checked first
        {0, 1, 0x30, ERR_INVALID_PARAMETER, "^ Input SATA Mode Error!!\r\n"},
        {1, 0, 0x00, ERR_INVALID_PARAMETER, "^ Input SATA Mode Error!!\r\n"},
        {0, 0, 0x10, ERR_IO, "^ set TEST mode Error!!\r\n"},
        {1, 5, 0x40, ERR_IO, "^ set TEST mode Error!!\r\n"},
    };
    for (const Case& c : cases) {
        TestStation bench = TestStation::Loopback();
        ScopedLogCapture log;
        EXPECT_EQ(bench.ops.SetTestMode(bench.Record(), c.ucPort, c.ucType, c.ucGen), c.result) << c.trace;
        EXPECT_EQ(log.CountTraces(c.trace), 1u) << c.trace;
        EXPECT_EQ(bench.station.Stats().writeMem, 0u) << c.trace;
    }
}

// A port whose registers could not be written is not reported as set, and a
// pattern register that could not be read is not overwritten from a guess.
TEST(SetTestMode, FailedRegisterAccessFailsTheCall) {
    {
        TestStation bench = TestStation::Loopback("", 2);
        bench.util.m_aController[0].dwCfgBase = 0;  // no memory base found
        CollectingMessageSink messages;
        ScopedLogCapture log;
        EXPECT_EQ(SetModeAllControllers(bench.ops, bench.util, 0, 1, 0, messages), ERR_IO);
        EXPECT_EQ(log.CountTraces("J45xController[0], Set Mode Failed!!!"), 1u);
        EXPECT_TRUE(bench.WritesTo(0x0CB2, 1).empty()) << "the second controller is left as it is";
    }
    {
        TestStation bench = TestStation::Loopback();
        bench.Function().Registers()[0x0DC5] = 0xF6;
        // The read of the pattern register fails with -21, and the call hands that code back
        // unchanged. The mode register already holds 0xC6 and is not rolled back, so a failed call
        // can leave the port half set.
        bench.station.AddReadMemFault({bench.Record().dwCfgBase + 0x0DC5, -21, 1});
        EXPECT_EQ(bench.ops.SetTestMode(bench.Record(), 1, 2, 0x40), -21);
        EXPECT_EQ(bench.WritesTo(0x0DB2), (std::vector<uint32_t>{0xC6}));
        EXPECT_TRUE(bench.WritesTo(0x0DC5).empty());
        EXPECT_EQ(bench.Reg8(0x0DC5), 0xF6);
    }
}

// A write that the controller did not keep is never reported as a mode set:
// each register is read back and compared with what was written.
TEST(SetTestMode, AModeThatDoesNotTakeFailsTheCall) {
    struct Case {
        const char* what;
        uint8_t ucType;
        uint16_t wLost;  // the register whose write does not land
        uint8_t ucWritten;
    };
    const Case cases[] = {
        {"HFTP, mode register", 1, 0x0CB2, 0xA6},
        {"LFTP, pattern register", 3, 0x0CC5, 0xFE},
        {"LBP, mode register", 4, 0x0CB2, 0xAD},
    };
    for (const Case& c : cases) {
        TestStation bench = TestStation::Loopback();
        // Kind 3 writes 0xFE here, which must differ from the value held before: if the two were
        // equal, a lost write would read back as expected and go unnoticed.
        bench.Function().Registers()[0x0CC5] = 0xFF;
        bench.station.AddLostWrite({bench.Record().dwCfgBase + c.wLost, 0, -1});
        const uint8_t before = bench.Reg8(c.wLost);
        ScopedLogCapture log;
        EXPECT_EQ(bench.ops.SetTestMode(bench.Record(), 0, c.ucType, 0x20), ERR_DATA_NOT_MATCH) << c.what;
        EXPECT_EQ(bench.Reg8(c.wLost), before) << c.what;
        char trace[96];
        std::snprintf(trace, sizeof trace, "SetTestMode:1540:^ Register %04X: wrote %02X, reads back %02X: the mode did not take",
                      c.wLost, c.ucWritten, before);
        EXPECT_EQ(log.CountTraces(trace), 1u) << c.what;
    }
    // Over the table: the first controller whose mode did not take stops it.
    TestStation bench = TestStation::Loopback("", 2);
    // The fault is tied to controller 0's address, on port 1's mode register. The empty write list
    // of controller 1 below therefore shows that the loop stopped at the first failure.
    bench.station.AddLostWrite({bench.util.m_aController[0].dwCfgBase + 0x0DB2, 0, -1});
    CollectingMessageSink messages;
    ScopedLogCapture log;
    EXPECT_EQ(SetModeAllControllers(bench.ops, bench.util, 1, 2, 0, messages), ERR_DATA_NOT_MATCH);
    EXPECT_EQ(log.CountTraces("J45xController[0], Set Mode Failed!!!"), 1u);
    EXPECT_EQ(log.CountTraces("Successful"), 0u);
    EXPECT_TRUE(bench.WritesTo(0x0DB2, 1).empty()) << "the second controller is left as it is";
}

TEST(SetMode, GenerationIndexGivesTheCode) {
    // Indexes 0, 1 and 2 give the three generation codes. The others tested, the negative one
    // included, fall back to 0x10, so they do not reach SetTestMode as a bad generation.
    const std::pair<int, uint8_t> cases[] = {{0, 0x10}, {1, 0x20}, {2, 0x40}, {3, 0x10}, {5, 0x10}, {-1, 0x10}};
    for (auto [index, code] : cases) EXPECT_EQ(SetModeGenCode(index), code) << index;
}

TEST(SetMode, GenerationIndex5SetsGen1OnEveryController) {
    TestStation bench = TestStation::Loopback("", 2);
    CollectingMessageSink messages;
    ScopedLogCapture log;
    // The last argument is an index and not the kind code: 0 succeeds here, while SetTestMode
    // itself refuses kind 0.
    EXPECT_EQ(SetModeAllControllers(bench.ops, bench.util, 1, 5, 0, messages), 0);
    EXPECT_EQ(bench.Reg8(0x0DB2, 0), 0x96);
    EXPECT_EQ(bench.Reg8(0x0DB2, 1), 0x96);
    // One trace covers the whole run and carries 2, the number of controllers in the table,
    // whereas the failure trace carries the index of the controller that failed.
    EXPECT_EQ(log.CountTraces("CZELJ45FWUpdateDlg::OnBnSetModePort1:2223:^ J45xController[2], Set Mode "
                              "Successful!!!\r\n"),
              1u);
    EXPECT_TRUE(messages.m_messages.empty());
}

TEST(SetMode, FailureOnTheFirstControllerLeavesTheSecondUntouched) {
    TestStation bench = TestStation::Loopback("", 2);
    CollectingMessageSink messages;
    ScopedLogCapture log;
    EXPECT_EQ(SetModeAllControllers(bench.ops, bench.util, 0, 1, 7, messages), ERR_IO);
    EXPECT_EQ(log.CountTraces("set TEST mode Error!!"), 1u);  // SetTestMode ran for controller 0 only
    EXPECT_EQ(log.CountTraces("CZELJ45FWUpdateDlg::OnBnSetModePort0:2217:^ J45xController[0], Set Mode "
                              "Failed!!!\r\n"),
              1u);
    EXPECT_EQ(log.CountTraces("Successful"), 0u);
    // An unknown kind is refused before any register access, so even controller 0 sees neither a
    // read nor a write.
    EXPECT_EQ(bench.station.Stats().readMem + bench.station.Stats().writeMem, 0u);
}

TEST(SetMode, EmptyTableShowsTheMessageAndTouchesNothing) {
    TestStation bench = TestStation::Loopback();
    bench.util.m_ucControllerCount = 0;
    CollectingMessageSink messages;
    // Drops whatever building the bench may have counted, so that Total() covers the call alone.
    bench.station.ResetStats();
    EXPECT_EQ(SetModeAllControllers(bench.ops, bench.util, 0, 0, 0, messages), ERR_ENTITY_NOT_FOUND);
    EXPECT_EQ(messages.m_messages, (std::vector<std::string>{"There is not any J45x controller be found!!\r\n"}));
    EXPECT_EQ(bench.station.Stats().Total(), 0u);
}

}  // namespace
}  // namespace j45x::test
