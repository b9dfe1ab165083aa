// j45xctl loopback and set-mode on the example station.
//
// The station is the example file with only its time scale raised, copied to
// a scratch folder so that no run leaves state in the source tree.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CtlRunner.h"

namespace j45x::test {
namespace {


// Runs j45xctl command lines through RunCtl and checks the exit status and the printed text. Run
// puts what example.Sim() gives in front of the arguments, so a test names only the subcommand and
// its options. GoogleTest builds a new fixture for each test, so tests do not share a station
// copy, while the commands inside one test do.
class LoopbackCli : public ::testing::Test {
protected:
    // Standard output only; messages are in err.
    CtlResult Run(const std::string& args) { return RunCtl(example.Sim() + args); }

    j45x::test::ExampleStationCopy example{100000};
};

TEST_F(LoopbackCli, GoodPortPasses) {
    for (const char* args : {"loopback -c 0 -p 0 --gen 0x70", "loopback -c 0 -p 1 --auto",
                             "loopback -c 0 -p 1 --gen 0x40 --external"}) {
        CtlResult r = Run(args);
        EXPECT_EQ(r.status, 0) << args;
        // The match starts at the colon because the text before it names the controller, port and
        // mode, which differ between the cases.
        EXPECT_NE(r.out.find(": PASS, failure mask 0x0\n"), std::string::npos) << args << ": " << r.out;
    }
}

TEST_F(LoopbackCli, FailingPortPrintsTheMaskAndFails) {
    struct Case {
        const char* args;
        const char* line;
    };
    // Bit n-1 of the mask stands for Gen n: 0x6 is 0x2 plus 0x4, so Gen2 and Gen3.
    const Case cases[] = {
        {"loopback -c 1 -p 1 --gen 0x70", "Controller 1, port 1, internal loopback: FAIL, failure mask 0x6 (Gen2 Gen3)\n"},
        {"loopback -c 1 -p 1", "Controller 1, port 1, internal loopback: FAIL, failure mask 0x2 (Gen2)\n"},
        {"loopback -c 1 -p 0 --external", "Controller 1, port 0, external loopback: FAIL, failure mask 0x3 (Gen1 Gen2)\n"},
    };
    for (const Case& c : cases) {
        CtlResult r = Run(c.args);
        EXPECT_EQ(r.status, 255) << c.args;
        EXPECT_EQ(r.out, c.line) << c.args;
    }
}

TEST_F(LoopbackCli, RefusesBadArgumentsAndAnswersHelp) {
    EXPECT_NE(Run("loopback -p 2").status, 0);
    // 0x18 is 0x10 plus the stray bit 0x08; the command refuses it, though LoopBackTest itself
    // ignores such bits beside a valid code.
    EXPECT_NE(Run("loopback --gen 0x18").status, 0);
    EXPECT_NE(Run("loopback --gen 0x10 --auto").status, 0);
    EXPECT_EQ(Run("loopback -c 3").status, 246);
    for (const char* cmd : {"loopback --help", "set-mode --help"}) {
        CtlResult r = Run(cmd);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << cmd;
    }
}

TEST_F(LoopbackCli, SetModeSetsEveryController) {
    CtlResult r = Run("set-mode -p 1 -g 3 -t mftp");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Port 1 of 2 controller(s) set to MFTP at Gen3\n");
    EXPECT_NE(Run("set-mode -p 0 -t XFTP").status, 0);
    EXPECT_NE(Run("set-mode -g 2").status, 0);  // the port is required
}

// Controller 1's port 0 mode register keeps its value whatever is written:
// the command fails there (-3) and never says the ports were set.
TEST_F(LoopbackCli, SetModeThatDoesNotTakeFails) {
    example.EditStation([](nlohmann::json& doc) { doc["faults"] = {{"lost_writes", {{{"address", "0xE0300CB2"}}}}}; });
    CtlResult r = Run("set-mode -p 0 -g 2 -t hftp");
    EXPECT_EQ(r.status, 253) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Set mode failed: "), std::string::npos) << r.err;
    EXPECT_EQ(Run("set-mode -p 1 -g 2 -t hftp").status, 0) << "the other port takes it";
}

TEST_F(LoopbackCli, SetModeWithoutControllersShowsTheSetButtonsMessage) {
    const std::string station = (example.dir / "empty.json").string();
    // The temporary stream closes the file at the end of this statement, so the text is complete
    // before RunCtl starts.
    std::ofstream(station) << R"({ "functions": [ { "bus": 0, "device": 0, "function": 0,
                                   "vendor_id": "0x8086", "device_id": "0x0C00" } ] })";
    CtlResult r = RunCtl("--simulate " + station + " set-mode -p 0");
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err.rfind("There is not any J45x controller be found!!\r\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace j45x::test
