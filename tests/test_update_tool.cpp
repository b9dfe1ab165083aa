// j45xctl update, check and read-flash on a copy of the example station.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status;
    std::string out;
};

ToolRun RunTool(const std::string& args) {
    std::string cmd = std::string(J45XCTL_PATH) + " " + args + " 2>/dev/null";
    ToolRun r{-1, ""};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

std::string Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ExampleStation : ::testing::Test {
    ExampleStation() : dir(fs::temp_directory_path() / ("j45x-ctl-flash-" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path examples = fs::path(J45X_SOURCE_DIR) / "examples";
        fs::copy_file(examples / "station.json", dir / "station.json");
        fs::copy_file(examples / "example-fw.rom", dir / "example-fw.rom");
        sim = "--simulate " + (dir / "station.json").string() + " ";
        image = (dir / "example-fw.rom").string();
    }
    ~ExampleStation() override { fs::remove_all(dir); }
    fs::path dir;
    std::string sim, image;
};

TEST_F(ExampleStation, UpdateThenCheckPassAndReadFlashReturnsTheImage) {
    ToolRun update = RunTool(sim + "update " + image);
    EXPECT_EQ(update.status, 0) << update.out;
    EXPECT_NE(update.out.find("0  PASS  MXIC MX25L100(2)5C/1006E"), std::string::npos) << update.out;
    EXPECT_NE(update.out.find("1  PASS  SST SST25VF010A"), std::string::npos) << update.out;

    // A later run sees what this one wrote (state folder beside the station copy).
    ToolRun check = RunTool(sim + "check " + image + " -c all");
    EXPECT_EQ(check.status, 0) << check.out;

    const fs::path out = dir / "backup.bin";
    ToolRun read = RunTool(sim + "read-flash -c 1 -o " + out.string());
    EXPECT_EQ(read.status, 0) << read.out;
    const std::string want = Bytes(image);
    const std::string got = Bytes(out);
    ASSERT_EQ(got.size(), 0x20000u);
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_EQ(got.substr(want.size()), std::string(0x20000 - want.size(), '\xFF'));
}

TEST_F(ExampleStation, CheckOfAnotherImageFailsWithTheCompareCode) {
    std::string other = Bytes(image);
    other[0x1234] ^= 0x01;
    const fs::path otherPath = dir / "other.rom";
    std::ofstream(otherPath, std::ios::binary) << other;
    ToolRun check = RunTool(sim + "check " + otherPath.string() + " -c 0");
    EXPECT_EQ(check.status, 250) << check.out;  // -6 in its low 8 bits
    EXPECT_NE(check.out.find("0  FAIL  -6"), std::string::npos) << check.out;
}

TEST_F(ExampleStation, RefusesBadSelectionsAndOversizedImages) {
    EXPECT_EQ(RunTool(sim + "check " + image + " -c 7").status, 246);
    const fs::path big = dir / "big.rom";
    std::ofstream(big, std::ios::binary) << std::string(0x20001, '\0');
    EXPECT_EQ(RunTool(sim + "update " + big.string()).status, 246);
    // Both flashes hold what they held at start: the example image, and nothing.
    const std::string want = Bytes(image);
    EXPECT_EQ(Bytes(dir / "station-state" / "flash-02-00-0.bin").substr(0, want.size()), want);
    EXPECT_EQ(Bytes(dir / "station-state" / "flash-03-00-0.bin"), std::string(0x20000, '\xFF'));
}

TEST(FlashCommandHelp, EverySubcommandHasHelp) {
    for (const char* sub : {"read-flash", "check", "update"}) {
        ToolRun r = RunTool(std::string(sub) + " --help");
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("--controller"), std::string::npos) << sub;
    }
}

}  // namespace
