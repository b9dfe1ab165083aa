// j45xctl loopback and set-mode on the example station.
//
// The station is the example file with only its time scale raised, copied to
// a scratch folder so that no run leaves state in the source tree.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
};

class LoopbackCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/j45x-loopback-cli-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        s_dir = folder;
        std::ifstream in(std::string(J45X_SOURCE_DIR) + "/examples/station.json");
        nlohmann::json doc = nlohmann::json::parse(in);
        doc["time_scale"] = 100000;
        std::ofstream(s_dir + "/station.json") << doc.dump(2);
        // The flash's initial content is named relative to the station file.
        fs::copy_file(std::string(J45X_SOURCE_DIR) + "/examples/example-fw.rom", s_dir + "/example-fw.rom");
    }
    static Result RunOn(const std::string& station, const std::string& args) {
        std::string cmd = std::string(J45XCTL_PATH) + " --simulate " + station + " " + args;
        Result r;
        FILE* pipe = popen(cmd.c_str(), "r");
        if (pipe == nullptr) return r;
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) r.out += buf.data();
        int raw = pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return r;
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }

    // Standard output only; messages are dropped.
    static Result Run(const std::string& args) { return RunOn(s_dir + "/station.json", args + " 2>/dev/null"); }

    static std::string s_dir;
};

std::string LoopbackCli::s_dir;

TEST_F(LoopbackCli, GoodPortPasses) {
    for (const char* args : {"loopback -c 0 -p 0 --gen 0x70", "loopback -c 0 -p 1 --auto",
                             "loopback -c 0 -p 1 --gen 0x40 --external"}) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out.find(": PASS, failure mask 0x0\n"), std::string::npos) << args << ": " << r.out;
    }
}

TEST_F(LoopbackCli, FailingPortPrintsTheMaskAndFails) {
    struct Case {
        const char* args;
        const char* line;
    };
    const Case cases[] = {
        {"loopback -c 1 -p 1 --gen 0x70", "Controller 1, port 1, internal loopback: FAIL, failure mask 0x6 (Gen2 Gen3)\n"},
        {"loopback -c 1 -p 1", "Controller 1, port 1, internal loopback: FAIL, failure mask 0x2 (Gen2)\n"},
        {"loopback -c 1 -p 0 --external", "Controller 1, port 0, external loopback: FAIL, failure mask 0x3 (Gen1 Gen2)\n"},
    };
    for (const Case& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.status, 255) << c.args;
        EXPECT_EQ(r.out, c.line) << c.args;
    }
}

TEST_F(LoopbackCli, RefusesBadArgumentsAndAnswersHelp) {
    EXPECT_NE(Run("loopback -p 2").status, 0);
    EXPECT_NE(Run("loopback --gen 0x18").status, 0);
    EXPECT_NE(Run("loopback --gen 0x10 --auto").status, 0);
    EXPECT_EQ(Run("loopback -c 3").status, 246);
    for (const char* cmd : {"loopback --help", "set-mode --help"}) {
        Result r = Run(cmd);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << cmd;
    }
}

TEST_F(LoopbackCli, SetModeSetsEveryController) {
    Result r = Run("set-mode -p 1 -g 3 -t mftp");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Port 1 of 2 controller(s) set to MFTP at Gen3\n");
    EXPECT_NE(Run("set-mode -p 0 -t XFTP").status, 0);
    EXPECT_NE(Run("set-mode -g 2").status, 0);  // the port is required
}

TEST_F(LoopbackCli, SetModeWithoutControllersShowsTheSetButtonsMessage) {
    const std::string station = s_dir + "/empty.json";
    std::ofstream(station) << R"({ "functions": [ { "bus": 0, "device": 0, "function": 0,
                                   "vendor_id": "0x8086", "device_id": "0x0C00" } ] })";
    Result r = RunOn(station, "set-mode -p 0 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.out.rfind("There is not any J45x controller be found!!\r\n", 0), 0u) << r.out;
}

}  // namespace
