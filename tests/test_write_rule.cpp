// The one rule for every file the programs write (platform/WriteRule.h), held
// against each writer: the configured ROM, Result.log, the run record, the
// simulated station's statistics and state files, a command-line output and
// the tool configuration's unlock password hash.
// Every target lives in the test's folder: the device is a node of the
// test's own, so a regression can only damage this folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TempDir.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "platform/Clock.h"
#include "platform/WriteRule.h"
#include "run/ResultLog.h"
#include "run/RunRecord.h"
#include "settings/Ini.h"
#include "settings/ToolConfig.h"
#include "sim/StationFile.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;
using platform::DecideWrite;
using platform::ProtectedFiles;
using platform::WriteOrigin;
using platform::WriteRefusal;

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// What a target is, to see it unchanged: its kind and, for a file, its bytes.
std::string Fingerprint(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISREG(st.st_mode)) return "file " + ReadFileBytes(path);
    return "kind " + std::to_string(st.st_mode & S_IFMT) + " rdev " + std::to_string(st.st_rdev);
}

// A station's files as the backend knows them, a tool configuration, and the
// kinds of file no writer may write, all in one scratch folder.
struct WriteRuleFixture : ::testing::Test {
    TempDir dir;
    ProtectedFiles protect;

    void SetUp() override {
        fs::create_directories(dir / "station/state");
        Write(dir / "station/station.json", "{ \"functions\": [] }\n");
        Write(dir / "station/fw.rom", std::string(300, '\x5A'));
        Write(dir / "station/state/flash-02-00-0.bin", std::string(128, '\xFF'));
        Write(dir / "station/state/.station.lock", "j45xctl 12\n");
        Write(dir / "tool.json", "{}\n");
        Write(dir / "ro.bin", "read-only");
        fs::permissions(dir / "ro.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        fs::create_directory(dir / "folder");
        ASSERT_TRUE(MakeOwnDevice(dir / "null")) << "the suite runs as root";
        protect.AddFile(dir / "station/station.json", platform::kStationOwner);
        protect.AddFile(dir / "station/fw.rom", platform::kStationOwner);
        protect.AddFolder(dir / "station/state", platform::kStationOwner);
        protect.AddFile(dir / "tool.json", platform::kProgramOwner);
        // Files the station knows by their kind.
        fs::create_directories(dir / "releases/r1");
        Write(dir / "releases/r1/release.json", "{}\n");
        Write(dir / "audit.jsonl", "{\"kind\":\"audit\"}\n");
        Write(dir / "runs.jsonl", "{\"kind\":\"run\"}\n");
        Write(dir / "settings.ini", "[J45X]\r\n");
        Write(dir / "Serials.txt", "A SN-1\n");
        protect.AddKnown(dir / "runs.jsonl", platform::kKnownRunRecord);
        protect.AddKnown(dir / "audit.jsonl", platform::kKnownAuditRecord);
        protect.AddKnown(dir / "settings.ini", platform::kKnownSettings);
        protect.AddKnown(dir / "Serials.txt", platform::kKnownSerials);
        protect.AddKnownFolder(dir / "releases", platform::kKnownRelease);
    }

    struct Target {
        const char* name;
        std::string path;
        WriteRefusal refusal;
    };
    std::vector<Target> Targets() const {
        return {
            {"a flash state file", dir / "station/state/flash-02-00-0.bin", WriteRefusal::kProtected},
            {"a new file in the state folder", dir / "station/state/new.bin", WriteRefusal::kProtected},
            {"the station's lock", dir / "station/state/.station.lock", WriteRefusal::kProtected},
            {"the station file", dir / "station/station.json", WriteRefusal::kProtected},
            {"the station's image", dir / "station/fw.rom", WriteRefusal::kProtected},
            {"the tool configuration", dir / "tool.json", WriteRefusal::kProtected},
            {"the audit record", dir / "audit.jsonl", WriteRefusal::kProtected},
            {"a settings file", dir / "settings.ini", WriteRefusal::kProtected},
            {"Serials.txt", dir / "Serials.txt", WriteRefusal::kProtected},
            {"a release's manifest", dir / "releases/r1/release.json", WriteRefusal::kProtected},
            {"a 0444 file", dir / "ro.bin", WriteRefusal::kNotWritable},
            {"a FIFO", dir / "fifo", WriteRefusal::kNotRegular},
            {"a folder", dir / "folder", WriteRefusal::kNotRegular},
            {"a null device", dir / "null", WriteRefusal::kNotRegular},
        };
    }
};

TEST_F(WriteRuleFixture, DecidesOnTheFinalTargetOfEveryLink) {
    fs::create_directory(dir / "out");
    for (const Target& t : Targets()) {
        SCOPED_TRACE(t.name);
        // Directly, through a link, and through a link to that link.
        const fs::path link = dir / "out/link", chain = dir / "out/chain";
        fs::remove(link);
        fs::remove(chain);
        fs::create_symlink(t.path, link);
        fs::create_symlink("link", chain);
        for (const std::string& path : {t.path, link.string(), chain.string()}) {
            const platform::WriteDecision d = DecideWrite(path, protect);
            EXPECT_EQ(d.refusal, t.refusal) << path << ": " << d.why;
            EXPECT_FALSE(d.why.empty());
        }
    }
    EXPECT_TRUE(DecideWrite(dir / "out/new.bin", protect).Allowed());
    EXPECT_EQ(DecideWrite(dir / "gone/new.bin", protect).refusal, WriteRefusal::kNoFolder);
    EXPECT_EQ(DecideWrite("", protect).refusal, WriteRefusal::kNoName);
    fs::create_symlink(dir / "gone/x", dir / "out/dangling");
    EXPECT_EQ(DecideWrite(dir / "out/dangling", protect).refusal, WriteRefusal::kNoFolder);
    EXPECT_EQ(DecideWrite(platform::RunningProgramFile(), {}).refusal, WriteRefusal::kProtected)
        << "the running program's own file, whoever asks";
    EXPECT_NE(DecideWrite(dir / "tool.json", protect).why.find("the program's own files"), std::string::npos);
    EXPECT_NE(DecideWrite(dir / "station/fw.rom", protect).why.find("the simulated station's own files"),
              std::string::npos);
}

// On the command line the mode bits hold for root too: another user's 0644
// file is not root's to overwrite from there; a program's own writes judge
// only the read-only mark.
TEST_F(WriteRuleFixture, CommandLineOutputsHonourTheModeBitsAsRoot) {
    Write(dir / "theirs.bin", "someone else's");
    ASSERT_EQ(::chown((dir / "theirs.bin").c_str(), 12345, 12345), 0);
    ASSERT_EQ(::chmod((dir / "theirs.bin").c_str(), 0644), 0);
    EXPECT_EQ(DecideWrite(dir / "theirs.bin", protect, WriteOrigin::kCommandLine).refusal, WriteRefusal::kNotWritable);
    EXPECT_TRUE(DecideWrite(dir / "theirs.bin", protect, WriteOrigin::kProgram).Allowed());
    ASSERT_EQ(::chmod((dir / "theirs.bin").c_str(), 0646), 0);
    EXPECT_TRUE(DecideWrite(dir / "theirs.bin", protect, WriteOrigin::kCommandLine).Allowed());
    EXPECT_EQ(DecideWrite(dir / "ro.bin", protect, WriteOrigin::kCommandLine).refusal, WriteRefusal::kNotWritable);
}

// Each writer, aimed at each target through a link at the name it writes:
// refused, the target exactly as it was, the link still a link.
TEST_F(WriteRuleFixture, EveryWriterRefusesEveryTargetAndLeavesItAsItWas) {
    Write(dir / "base.rom", std::string(300, '\x11'));
    const std::string stationText = R"({ "state_folder": "STATE", "statistics_file": "STATS", "functions": [
        { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
          "controller": { "flash": { "part": 2, "state_name": "out.bin" } } } ] })";
    auto station = [&](const std::string& stateFolder, const std::string& stats) {
        std::string text = stationText;
        text.replace(text.find("STATE"), 5, stateFolder);
        text.replace(text.find("STATS"), 5, stats);
        VirtualClock clock;
        sim::StationFile file;
        std::string error;
        return sim::ParseStationText(text, "station.json", dir.Path(), file, error) &&
               sim::BuildStation(file, clock, error, protect) != nullptr;
    };
    struct Writer {
        const char* name;
        const char* written;  // the name the writer writes in its folder
        std::function<bool(const fs::path& folder)> write;
    };
    const Writer writers[] = {
        {"configured ROM", "Config_NewRom.rom",
         [&](const fs::path& folder) {
             CUtility util(folder.string());
             util.m_protectedFiles = protect;
             CIni ini;
             CollectingMessageSink messages;
             std::string rom;
             return bWriteConfigRomFile((dir / "base.rom"), ini, util, messages, rom, folder.string());
         }},
        {"Result.log", "Result.log", [&](const fs::path& folder) { return bWriteResultLog(folder, 0, protect); }},
        {"run record", "runs.jsonl",
         [&](const fs::path& folder) { return AppendRecordLine(folder / "runs.jsonl", "{\"kind\":\"run\"}\n", protect); }},
        {"command-line output", "out.bin",
         [&](const fs::path& folder) {
             std::string why;
             return platform::WriteFileChecked(folder / "out.bin", "bytes", protect, why, WriteOrigin::kCommandLine);
         }},
        {"statistics file", "stats.json",
         [&](const fs::path& folder) { return station((folder / "state").string(), (folder / "stats.json").string()); }},
        {"flash state file", "out.bin", [&](const fs::path& folder) { return station(folder.string(), ""); }},
        {"unlock password hash", "tool.json",
         [&](const fs::path& folder) {
             std::string error;
             return StoreUnlockPasswordHash(folder / "tool.json", "hash", protect, error);
         }},
    };
    int n = 0;
    for (const Writer& w : writers) {
        for (const Target& t : Targets()) {
            SCOPED_TRACE(std::string(w.name) + " at " + t.name);
            const fs::path folder = dir / ("w" + std::to_string(n++));
            fs::create_directory(folder);
            fs::create_symlink(t.path, folder / w.written);
            const std::string before = Fingerprint(t.path);
            EXPECT_FALSE(w.write(folder));
            EXPECT_EQ(Fingerprint(t.path), before);
            EXPECT_TRUE(fs::is_symlink(folder / w.written));
        }
        // And each writes a plain new file where nothing is protected.
        const fs::path folder = dir / ("w" + std::to_string(n++));
        fs::create_directory(folder);
        EXPECT_TRUE(w.write(folder)) << w.name;
    }
}

// A file the station knows is written only by the writer of its own kind:
// the run record takes run lines, the audit record audit lines, and neither
// takes the other's, whatever the paths say.
TEST_F(WriteRuleFixture, AKnownFileIsWrittenOnlyByItsOwnKindOfWriter) {
    const std::string runLine = "{\"kind\":\"run\"}\n", auditLine = "{\"kind\":\"audit\"}\n";
    EXPECT_TRUE(AppendRecordLine(dir / "runs.jsonl", runLine, protect));
    EXPECT_TRUE(AppendRecordLine(dir / "audit.jsonl", auditLine, protect));
    const std::string runs = ReadFileBytes(dir / "runs.jsonl"), audit = ReadFileBytes(dir / "audit.jsonl");
    std::string why;
    EXPECT_FALSE(AppendRecordLine(dir / "runs.jsonl", auditLine, protect, &why));
    EXPECT_NE(why.find("the run record"), std::string::npos) << why;
    EXPECT_FALSE(AppendRecordLine(dir / "audit.jsonl", runLine, protect, &why));
    EXPECT_NE(why.find("the audit record"), std::string::npos) << why;
    // Without the list, by what the files hold.
    EXPECT_FALSE(AppendRecordLine(dir / "runs.jsonl", auditLine, ProtectedFiles{}, &why));
    EXPECT_NE(why.find("not an audit record"), std::string::npos) << why;
    EXPECT_FALSE(AppendRecordLine(dir / "audit.jsonl", runLine, ProtectedFiles{}, &why));
    EXPECT_NE(why.find("not a run record"), std::string::npos) << why;
    EXPECT_EQ(ReadFileBytes(dir / "runs.jsonl"), runs);
    EXPECT_EQ(ReadFileBytes(dir / "audit.jsonl"), audit);
    EXPECT_TRUE(DecideWrite(dir / "settings.ini", protect, WriteOrigin::kProgram, platform::kKnownSettings).Allowed());
    EXPECT_EQ(DecideWrite(dir / "settings.ini", protect, WriteOrigin::kProgram, platform::kKnownResultLog).why,
              std::string("it is ") + platform::kKnownSettings);
    // A hard link is the same file under another name.
    ASSERT_EQ(::link((dir / "settings.ini").c_str(), (dir / "Result.log").c_str()), 0);
    EXPECT_EQ(DecideWrite(dir / "Result.log", protect, WriteOrigin::kProgram, platform::kKnownResultLog).refusal,
              WriteRefusal::kProtected);
}

// With more rights than its user, a program writes through no link another
// user owns, nor through one in a folder another user owns (they could swap
// it for one of their own at any time); plain paths are judged as ever.
TEST_F(WriteRuleFixture, WithMoreRightsALinkAnotherUserMayHavePlantedIsRefused) {
    if (!platform::RunsWithMoreRights()) GTEST_SKIP() << "needs root: the program must run with more rights";
    constexpr uid_t kOther = 12345;
    Write(dir / "target.bin", "a root file");
    fs::create_directories(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kOther, kOther), 0);
    fs::create_directories(dir / "ours");
    fs::create_symlink(dir / "target.bin", dir / "ours/their-link");
    ASSERT_EQ(::lchown((dir / "ours/their-link").c_str(), kOther, kOther), 0);
    fs::create_symlink(dir / "target.bin", dir / "theirs/root-link");
    fs::create_symlink(dir / "target.bin", dir / "ours/root-link");
    fs::create_symlink(dir / "ours/their-link", dir / "ours/to-their-link");
    struct Case {
        const char* name;
        fs::path path;
        bool allowed;
    } cases[] = {
        {"a link of another user", dir / "ours/their-link", false},
        {"our link to a link of another user", dir / "ours/to-their-link", false},
        {"our link in a folder of another user", dir / "theirs/root-link", false},
        {"our link in our folder", dir / "ours/root-link", true},
        {"a new file in a folder of another user", dir / "theirs/new.bin", true},
    };
    for (const Case& c : cases) {
        const platform::WriteDecision d = DecideWrite(c.path, protect);
        EXPECT_EQ(d.Allowed(), c.allowed) << c.name << ": " << d.why;
        if (!c.allowed) {
            EXPECT_EQ(d.refusal, WriteRefusal::kPlantedLink) << c.name;
            EXPECT_NE(d.why.find("user 12345"), std::string::npos) << c.name << ": " << d.why;
        }
    }
    std::string why;
    EXPECT_FALSE(platform::WriteFileChecked(dir / "ours/their-link", "replaced", protect, why));
    EXPECT_EQ(ReadFileBytes(dir / "target.bin"), "a root file");
}

}  // namespace
}  // namespace j45x::test
