// j45xctl release and update with require_release on, as engineering and a
// station use them: what only the commands do (install, update's refusal and
// its record, report) and the secret key kept out of everything a station
// keeps. The release rules themselves: test_release.cpp; the key file's
// mode and the package's contents: that test and scripts/test-package.
#include <gtest/gtest.h>

#include <filesystem>

#include "CtlRunner.h"
#include "ReleaseFixture.h"
#include "run/AuditRecord.h"
#include "run/RunRecord.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

// What the station keeps lies under dir, where the tests can look at it. Member order matters:
// trace is initialised from dir, which therefore has to be declared first.
struct Station {
    TempDir dir;
    ExampleStationCopy example{100};
    std::string trace = dir / "trace.txt";
    std::vector<CtlResult> said;  // every command's output, for the secret's search

    // Writes the settings that release create signs and generate later builds from; using one
    // line.ini for both is what makes the built image match the release.
    Station() {
        CIni ini;
        ini.fw_update_enable = 1;
        SetText(ini.fw_binary_name, "example-fw.rom");
        ini.subsys_enable = 1;
        SetText(ini.svid, "1F45");
        SetText(ini.ssid, "0A01");
        platform::WriteFileAtomically(dir / "line.ini", ComposeIniText(ini));
    }
    // Commands go through here so that said and the trace file miss nothing, which the search for
    // the secret relies on. The / operator binds tighter than +, so dir / name is joined before
    // the rest of the command line. The result is returned by value because said may move its
    // elements when it grows.
    CtlResult Ctl(const std::string& args) {
        said.push_back(RunCtl("--config " + dir / "tool.json" + " " + args, "J45X_TRACE=" + trace));
        return said.back();
    }
    // The public key file is itself a JSON object in the form of a trusted_release_keys entry, so
    // it goes in as it is; the braces around it make a list of one. The release folder and both
    // records are placed under dir, where the tests look.
    void WriteConfig(const std::string& publicKeyFile) {
        nlohmann::json pub = nlohmann::json::parse(ReadFileBytes(publicKeyFile));
        nlohmann::json config = {{"require_release", true},
                                 {"trusted_release_keys", {pub}},
                                 {"release_folder", dir / "releases"},
                                 {"audit_record", dir / "audit.jsonl"},
                                 {"run_record", dir / "runs.jsonl"}};
        platform::WriteFileAtomically(dir / "tool.json", config.dump(2));
    }
    std::vector<nlohmann::json> Lines(const std::string& name) {
        size_t skipped = 0;
        auto lines = ReadRecordLines(dir / name, skipped);
        // A line the reader had to pass over means a damaged record and fails the test.
        EXPECT_EQ(skipped, 0u);
        return lines;
    }
    // The events in the order they were written, so a test can compare the whole sequence and
    // notice an extra one.
    std::vector<std::string> AuditEvents() {
        std::vector<std::string> out;
        for (const auto& line : Lines("audit.jsonl")) out.push_back(line["event"]);
        return out;
    }
    // keygen and create, as engineering does them.
    void MakeRelease(const std::string& out) {
        // keygen runs while tool.json does not exist yet; the configuration has to be written
        // after it, because it carries the public key made here.
        ASSERT_EQ(Ctl("release keygen --out " + dir / "eng.key").status, 0) << said.back().err;
        WriteConfig(dir / "eng.key.pub");
        const CtlResult made = Ctl("release create --name line-a --version 2.1 --base " + example.image +
                                   " --settings " + dir / "line.ini" + " --key " + dir / "eng.key" +
                                   " --notes 'first build' --out " + out);
        ASSERT_EQ(made.status, 0) << made.err;
    }
};

TEST(ReleaseCtl, AnInstalledReleaseIsWrittenAndNamedWhileAnythingElseIsRefusedUnwritten) {
    Station s;
    s.MakeRelease(s.dir / "rel");
    const CtlResult verified = s.Ctl("release verify " + s.dir / "rel");
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("release  line-a 2.1"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("(trusted key eng)"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("verdict  verified: signature and files match"), std::string::npos);
    ASSERT_EQ(s.Ctl("release install " + s.dir / "rel").status, 0) << s.said.back().err;
    EXPECT_TRUE(fs::exists(s.dir / "releases/line-a-2.1/release.sig"));

    // The raw base file is not what the release writes.
    const CtlResult raw = s.Ctl(s.example.Sim() + "update " + s.example.image);
    // 246 is the exit status these tests expect of a refusal, here and in the other cases.
    EXPECT_EQ(raw.status, 246);
    EXPECT_NE(raw.err.find("is not the configured image of a release; release line-a 2.1: SHA-256 "),
              std::string::npos)
        << raw.err;
    EXPECT_NE(raw.err.find("nothing was written to any controller"), std::string::npos);
    EXPECT_TRUE(s.Lines("runs.jsonl").empty()) << "no controller was worked on";

    // Builds Config_NewRom.rom from the base and settings the release was made of, so its hash is
    // that of the release's configured image and the update below is let through.
    ASSERT_EQ(s.Ctl("generate " + s.dir / "line.ini" + " --program-dir " + s.example.dir.string() + " --out-dir " +
                    s.dir.Path())
                  .status,
              0)
        << s.said.back().err;
    const CtlResult update = s.Ctl(s.example.Sim() + "update " + s.dir / "Config_NewRom.rom");
    ASSERT_EQ(update.status, 0) << update.err;
    // Taken from the folder that was created, not the installed copy, so install must have kept
    // the manifest byte for byte.
    const std::string manifestSha = Sha256Hex(ReadFileBytes(s.dir / "rel/release.json"));
    const auto lines = s.Lines("runs.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_EQ(line["release"], (nlohmann::json{{"name", "line-a"}, {"version", "2.1"}, {"manifest_sha256", manifestSha}}));
    const CtlResult report = s.Ctl("report");
    EXPECT_NE(report.out.find("releases:\n  line-a 2.1: 2 card(s)\n"), std::string::npos) << report.out;
    // The refusal is the raw update's. Verify, generate and the update that went through add
    // nothing, so the list is exactly these two.
    EXPECT_EQ(s.AuditEvents(), (std::vector<std::string>{kAuditReleaseInstalled, kAuditReleaseRefused}));
    for (const auto& line : s.Lines("audit.jsonl")) {
        EXPECT_FALSE(line["operator"].get<std::string>().empty());
        EXPECT_FALSE(line["station_id"].get<std::string>().empty());
        EXPECT_EQ(line["program"], "j45xctl");
    }
}

TEST(ReleaseCtl, InstallRefusesASpoiltReleaseAndKeepsNothingOfIt) {
    Station s;
    s.MakeRelease(s.dir / "rel");
    // Damaged after signing, so manifest and signature still agree and the base file's hash is
    // what fails.
    FlipByte(s.dir / "rel/example-fw.rom", 1000);
    const CtlResult install = s.Ctl("release install " + s.dir / "rel");
    EXPECT_EQ(install.status, 246);
    EXPECT_NE(install.err.find("Release refused: the base file example-fw.rom differs from the manifest"),
              std::string::npos)
        << install.err;
    EXPECT_FALSE(fs::exists(s.dir / "releases/line-a-2.1"));
    ASSERT_EQ(s.AuditEvents(), std::vector<std::string>{kAuditReleaseRefused});
    EXPECT_NE(s.Lines("audit.jsonl")[0]["reason"].get<std::string>().find("differs from the manifest"),
              std::string::npos);
    EXPECT_EQ(s.Ctl("release verify " + s.dir / "rel").status, 246);
}

// A rollback: an older version of a release over a newer one is refused
// unless asked for, and then written to the audit record with both versions.
TEST(ReleaseCtl, AnOlderVersionOverANewerOneIsRefusedUnlessAllowedAndAudited) {
    Station s;
    s.MakeRelease(s.dir / "rel-2.1");
    ASSERT_EQ(s.Ctl("release install " + s.dir / "rel-2.1").status, 0) << s.said.back().err;
    // Signs further versions with the key MakeRelease made, which tool.json already trusts, so
    // their age is what is left to count against them.
    auto create = [&](const std::string& version) {
        const CtlResult made = s.Ctl("release create --name line-a --version " + version + " --base " +
                                     s.example.image + " --settings " + s.dir / "line.ini" + " --key " +
                                     s.dir / "eng.key" + " --out " + s.dir / ("rel-" + version));
        ASSERT_EQ(made.status, 0) << made.err;
    };
    create("2.0");
    const CtlResult refused = s.Ctl("release install " + s.dir / "rel-2.0");
    EXPECT_EQ(refused.status, 246) << refused.err;
    EXPECT_NE(refused.err.find("version 2.0 of release line-a is older than the installed version 2.1"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(s.dir / "releases/line-a-2.0"));
    ASSERT_EQ(s.Lines("audit.jsonl").back()["event"], kAuditReleaseRefused);
    EXPECT_EQ(s.Lines("audit.jsonl").back()["installed_version"], "2.1");

    const CtlResult allowed = s.Ctl("release install --allow-downgrade " + s.dir / "rel-2.0");
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_TRUE(fs::exists(s.dir / "releases/line-a-2.0/release.sig"));
    const std::vector<nlohmann::json> audit = s.Lines("audit.jsonl");
    ASSERT_GE(audit.size(), 2u);
    // An allowed downgrade writes two lines, first the downgrade and then the install. The record
    // is now installed, refused, downgraded, installed, so 4 - 2 gives index 2.
    const nlohmann::json& downgraded = audit[audit.size() - 2];
    EXPECT_EQ(downgraded["event"], kAuditReleaseDowngraded);
    EXPECT_EQ(downgraded["version"], "2.0");
    EXPECT_EQ(downgraded["installed_version"], "2.1");
    EXPECT_EQ(audit.back()["event"], kAuditReleaseInstalled);

    create("2.10");  // after 2.9 and 2.1 as numbers, not as text
    // Goes in without the flag: 10 is greater than 1, so 2.10 is newer than 2.1.
    EXPECT_EQ(s.Ctl("release install " + s.dir / "rel-2.10").status, 0) << s.said.back().err;
}

// keygen and create write no file the station knows: a key is never made
// where the run record will be, and a release enters the station's release
// folder only by install (verified and audited), never by create.
TEST(ReleaseCtl, KeygenAndCreateWriteNoFileOfTheStation) {
    Station s;
    // Gives the cases a key and a configuration naming the station's files, and installs nothing,
    // so neither runs.jsonl nor releases exists yet.
    s.MakeRelease(s.dir / "rel");
    const struct {
        std::string args;
        std::string why;
        fs::path unmade;
    } cases[] = {
        {"release keygen --out " + s.dir / "runs.jsonl", "it is the run record", s.dir / "runs.jsonl"},
        {"release create --name line-b --version 1 --base " + s.example.image + " --settings " + s.dir / "line.ini" +
             " --key " + s.dir / "eng.key" + " --out " + s.dir / "releases/line-b-1",
         "it is a file of an installed release", s.dir / "releases"},
    };
    for (const auto& c : cases) {
        const CtlResult r = s.Ctl(c.args);
        EXPECT_EQ(r.status, 246) << c.args;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        // For the second case this is the whole releases folder: the refusal has to come before
        // any parent folder is made.
        EXPECT_FALSE(fs::exists(c.unmade)) << c.args;
    }
}

// The secret key, in hexadecimal or raw, is in none of the files a station
// keeps or any program output of a whole release's life.
TEST(ReleaseCtl, TheSecretKeyAppearsInNoTraceRecordReleaseOrMessage) {
    Station s;
    s.MakeRelease(s.dir / "rel");
    ASSERT_EQ(s.Ctl("release install " + s.dir / "rel").status, 0);
    s.Ctl("release verify " + s.dir / "rel");
    s.Ctl("release list");
    s.Ctl("generate " + s.dir / "line.ini" + " --program-dir " + s.example.dir.string() + " --out-dir " + s.dir.Path());
    ASSERT_EQ(s.Ctl(s.example.Sim() + "update " + s.dir / "Config_NewRom.rom").status, 0);
    // The raw base is refused; it is run so that the wording of a refusal is searched as well.
    s.Ctl(s.example.Sim() + "update " + s.example.image);
    // Read straight from the key file and not through Ctl, so the search text itself does not
    // enter said.
    const std::string secretHex =
        nlohmann::json::parse(ReadFileBytes(s.dir / "eng.key"))["secret_key"].get<std::string>();
    // 64 bytes at two digits each; the slicing below counts on this length.
    ASSERT_EQ(secretHex.size(), 128u);
    std::string raw(64, '\0');
    // Digits 2i and 2i + 1 make byte i: for i = 3 the pair starts at 6, and 1f would give 31.
    for (size_t i = 0; i < 64; ++i) raw[i] = static_cast<char>(std::stoi(secretHex.substr(2 * i, 2), nullptr, 16));
    // The seed (first half) is the secret proper; the second half is the public key.
    const std::string needles[] = {secretHex.substr(0, 64), raw.substr(0, 32)};
    // eng.key itself is not listed, since it has to hold the secret.
    std::vector<fs::path> kept = {s.trace, s.dir / "runs.jsonl", s.dir / "audit.jsonl"};
    for (const auto& entry : fs::recursive_directory_iterator(s.dir / "releases"))
        if (entry.is_regular_file()) kept.push_back(entry.path());
    for (const auto& entry : fs::directory_iterator(s.dir / "rel")) kept.push_back(entry.path());
    // An empty trace would pass the search without showing anything.
    ASSERT_FALSE(ReadFileBytes(s.trace).empty()) << "the commands traced";
    for (const fs::path& file : kept)
        for (const std::string& needle : needles)
            EXPECT_EQ(ReadFileBytes(file).find(needle), std::string::npos) << file;
    for (const CtlResult& r : s.said)
        for (const std::string& needle : needles) {
            EXPECT_EQ(r.out.find(needle), std::string::npos);
            EXPECT_EQ(r.err.find(needle), std::string::npos);
        }
}

}  // namespace
}  // namespace j45x::test
