// Signed releases: the verification of a release folder, the match of what a
// run would write against the installed releases, the key files, and a
// production run with require_release on.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "ReleaseFixture.h"
#include "RunFixture.h"
#include "base/ErrorCodes.h"
#include "run/AuditRecord.h"
#include "run/RecordReport.h"
#include "run/RunRecord.h"
#include "run/WriteGate.h"
#include "settings/ToolConfig.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

// The settings record shared by the specs and the rigs here, so a run and a release agree until a
// test changes a field. The subsystem IDs are a configured option: they make the configured image
// differ from base.rom, which lets a test tell the two apart.
CIni UpdateSettings() {
    CIni ini;
    ini.fw_update_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    ini.subsys_enable = 1;
    SetText(ini.svid, "1F45");
    SetText(ini.ssid, "0001");
    return ini;
}

ReleaseSpec Spec() {
    ReleaseSpec spec;
    spec.base = BaseImage();
    spec.settings = UpdateSettings();
    return spec;
}

// One way of spoiling an installed release, and what the refusal must say.
struct Tamper {
    const char* name;
    std::function<void(const fs::path& dir, const TestKey& trusted)> spoil;
    const char* says;
};

// Each row does one kind of damage and leaves the other files as they were signed, except
// UntrustedKey, which puts a complete release of another signer in place. The first two rows keep
// manifest and signature intact, so it is the hash in the manifest that gives the change away.
const Tamper kTampers[] = {
    {"FlippedBaseByte", [](const fs::path& d, const TestKey&) { FlipByte(d / "base.rom", 600); },
     "the base file base.rom differs from the manifest"},
    {"FlippedSettingsByte", [](const fs::path& d, const TestKey&) { FlipByte(d / kDefaultIniName, 8); },
     "the settings file ZELJ45XMPTool.ini differs from the manifest"},
    // Wherever the byte is, the signature no longer verifies (a manifest it
    // left unreadable names no signer).
    {"FlippedManifestByte", [](const fs::path& d, const TestKey&) { FlipByte(d / kManifestName, 200); },
     "does not verify over release.json with"},
    {"FlippedSignatureByte", [](const fs::path& d, const TestKey&) { FlipByte(d / kSignatureName, 10); },
     "does not verify over release.json with trusted key engineering"},
    {"UntrustedKey",
     [](const fs::path& d, const TestKey&) {
         // The first release is cleared away before a second TestKey signs the same spec into the
         // same folder. The new release agrees with itself throughout; what is missing is its key
         // in the caller's trusted list, which still holds the first one.
         fs::remove_all(d);
         WriteRelease(d, TestKey{}, Spec());
     },
     "which is not one of the trusted release keys"},
    {"MissingSignature", [](const fs::path& d, const TestKey&) { fs::remove(d / kSignatureName); },
     "the signature release.sig is missing"},
};

class SpoiltRelease : public ::testing::TestWithParam<Tamper> {};

TEST_P(SpoiltRelease, IsRefusedSayingWhy) {
    TempDir dir;
    TestKey key;
    const fs::path release = dir.path / "line-a-1.0";
    WriteRelease(release, key, Spec());
    // Proves the release good before it is spoilt, so that the refusal below can come from the
    // damage alone.
    ASSERT_TRUE(VerifyReleaseFolder(release, {key.Trusted()}).ok);
    GetParam().spoil(release, key);
    const VerifiedRelease r = VerifyReleaseFolder(release, {key.Trusted()});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.problem.find(GetParam().says), std::string::npos) << r.problem;
}

// The same spoilt releases in a production run: nothing built or written,
// one message saying which, the run's line only, and an audit line.
TEST_P(SpoiltRelease, StopsARunBeforeAnythingIsWritten) {
    RunRig rig(Cards(2));
    rig.ini = UpdateSettings();
    TestKey key;
    const fs::path release = rig.dir.path / "releases" / "line-a-1.0";
    WriteRelease(release, key, Spec());
    GetParam().spoil(release, key);
    rig.config.requireRelease = true;
    rig.config.trustedReleaseKeys = {key.Trusted()};
    const std::vector<uint8_t> before = rig.Cells(0);
    RunOptions options;
    options.bSaveResultLog = true;
    rig.RunToEnd(options);
    EXPECT_EQ(rig.Cells(0), before);
    EXPECT_FALSE(fs::exists(rig.ConfigRom()));
    EXPECT_EQ(rig.ResultLog(), "FAIL");
    // Opening words and cause have to stand in the same message. Counting, rather than stopping at
    // the first hit, also catches a refusal that is shown twice.
    size_t said = 0;
    for (const std::string& e : rig.view.On(RecordingView::kNone))
        if (e.rfind("message No verified release is installed", 0) == 0 && e.find(GetParam().says) != std::string::npos)
            ++said;
    EXPECT_EQ(said, 1u);
    size_t skipped = 0;
    const auto lines = ReadRecordLines(rig.dir / kRunRecordName, skipped);
    // A run of two cards that goes through leaves three lines, one per card and one for the run;
    // here no card was worked on, so the run's line stands alone.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["exit_code"], ERR_INVALID_PARAMETER);
    // With no release matched the field is the string none, while a matched run has an object with
    // name, version and manifest hash there.
    EXPECT_EQ(lines[0]["release"], "none");
    const auto audit = ReadRecordLines(rig.dir / kAuditRecordName, skipped);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["event"], kAuditReleaseRefused);
    EXPECT_EQ(audit[0]["action"], "run");
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoiltRelease, ::testing::ValuesIn(kTampers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseRun, AGoodReleaseRunsAndEveryLineNamesIt) {
    RunRig rig(Cards(2));
    rig.ini = UpdateSettings();
    TestKey key;
    const std::string manifest = WriteRelease(rig.dir.path / "releases" / "line-a-1.0", key, Spec());
    rig.config.requireRelease = true;
    // The signer stands second in the trusted list, so the search has to go on past a key that
    // does not fit.
    rig.config.trustedReleaseKeys = {TestKey{}.Trusted("other"), key.Trusted()};
    rig.RunToEnd();
    // The hash is taken over the manifest text WriteRelease returned, which ties the record to
    // those exact signed bytes and not just to a name and version.
    const nlohmann::json expected = {{"name", "line-a"}, {"version", "1.0"}, {"manifest_sha256", Sha256Hex(manifest)}};
    size_t skipped = 0;
    const auto lines = ReadRecordLines(rig.dir / kRunRecordName, skipped);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line["release"], expected) << line.dump();
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(rig.run.Pass(n), 1);
        EXPECT_TRUE(rig.Holds(n, rig.ConfigRom()));
    }
    // The summary counts cards, not lines: three lines name the release, but the run's own line is
    // left out and the count is 2.
    EXPECT_EQ(SummariseRecord(lines).releases, (std::vector<std::pair<std::string, size_t>>{{"line-a 1.0", 2}}));
}

// The files of a folder opened while it is watched, by name (inotify).
class FileOpens {
public:
    // The folder must exist by now, and opens before this point are not seen. Non-blocking mode
    // lets Take stop when the queue is empty instead of waiting for the next event.
    explicit FileOpens(const fs::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(m_fd, 0);
        // A folder watch reports the entries directly in it and not those of subfolders, so opens
        // of the base.rom inside releases/line-a-1.0 are not counted with the station's own.
        EXPECT_GE(::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN), 0);
    }
    ~FileOpens() { ::close(m_fd); }
    // The opens so far of each name.
    std::map<std::string, int> Take() {
        // The events are read in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buf[64 * 1024];
        // A read hands over whole events, as many as fit; with the queue empty it returns -1 and
        // ends the loop.
        for (ssize_t n; (n = ::read(m_fd, buf, sizeof buf)) > 0;)
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->len > 0) ++m_opens[e->name];
                // Events differ in size: len covers the name with its padding. For base.rom the 8
                // characters and the closing zero are padded to 16, so the step is 16 + 16 = 32
                // bytes.
                at += sizeof(inotify_event) + e->len;
            }
        // Totals since the watch began, not since the last call, as m_opens is never cleared.
        return m_opens;
    }

private:
    int m_fd;
    std::map<std::string, int> m_opens;
};

// The bytes checked against the release are the bytes written: the run reads
// the base file once, builds the configured image from that buffer and
// writes that buffer; it never reads the base file again after the check,
// nor Config_NewRom.rom back. A base file swapped at any moment after the
// one read cannot reach a card under the release's name.
TEST(ReleaseRun, TheBaseFileIsReadOnceAndTheBuiltBufferIsWhatIsWritten) {
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "the release names the configured image" : "the image depends on the card");
        RunRig rig(Cards(2));
        rig.ini = UpdateSettings();
        TestKey key;
        ReleaseSpec spec = Spec();
        spec.bFixImage = fixed;
        WriteRelease(rig.dir.path / "releases" / "line-a-1.0", key, spec);
        rig.config.requireRelease = true;
        rig.config.trustedReleaseKeys = {key.Trusted()};
        // Started after the fixture has written base.rom and the release, so that just the run's
        // opens are counted.
        FileOpens opens(rig.dir.path);
        rig.RunToEnd();
        // Taken before the test itself opens Config_NewRom.rom below, which would otherwise show
        // up as a read back.
        const std::map<std::string, int> opened = opens.Take();
        EXPECT_EQ(opened.count("base.rom") ? opened.at("base.rom") : 0, 1);
        // IN_OPEN is raised for writing as well, so a count of 0 also needs the image to be put in
        // place without opening it under its final name, for instance by a rename.
        EXPECT_EQ(opened.count("Config_NewRom.rom"), 0u) << "the configured image is never read back";
        const std::string configured = ReadFileBytes(rig.ConfigRom());
        size_t skipped = 0;
        const auto lines = ReadRecordLines(rig.dir / kRunRecordName, skipped);
        ASSERT_EQ(lines.size(), 3u);
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(rig.run.Pass(n), 1);
            EXPECT_TRUE(rig.Holds(n, rig.ConfigRom()));
            EXPECT_EQ(lines[size_t(n)]["image_sha256"], Sha256Hex(configured));
        }
        // ConfiguredSha works the hash out from base and settings apart from the run; it is
        // compared just where the release fixes the image.
        if (fixed) {
            EXPECT_EQ(Sha256Hex(configured), ConfiguredSha(spec.base, spec.settings));
        }
    }
}

TEST(ReleaseRun, WithRequireReleaseOffTheRecordSaysNone) {
    RunRig rig(Cards(1));
    rig.RunToEnd();
    size_t skipped = 0;
    for (const auto& line : ReadRecordLines(rig.dir / kRunRecordName, skipped)) EXPECT_EQ(line["release"], "none");
    EXPECT_FALSE(fs::exists(rig.dir / kAuditRecordName));
}

// What the station would write against one good release: each difference
// is named with the release expected.
struct Difference {
    const char* name;
    std::function<void(WriteInputs&, CIni&)> change;
    const char* says;
};

const Difference kDifferences[] = {
    {"OtherBase", [](WriteInputs& in, CIni&) { in.baseSha256 = Sha256Hex(BaseImage(2048)); },
     "The firmware file base.rom (SHA-256 "},
    {"OtherSettings", [](WriteInputs&, CIni& ini) { SetText(ini.ssid, "0002"); },
     "The settings differ from those of release line-a 1.0 (settings file ZELJ45XMPTool.ini, SHA-256 "},
    {"ManualEntry", [](WriteInputs& in, CIni&) { in.bManualEntry = true; },
     "The manual register entry is on; release line-a 1.0 carries none"},
};

class ReleaseMismatch : public ::testing::TestWithParam<Difference> {};

TEST_P(ReleaseMismatch, IsRefusedNamingTheReleaseAndWhatDiffers) {
    TempDir dir;
    TestKey key;
    WriteRelease(dir.path / "a", key, Spec());
    const auto releases = ScanReleaseFolder(dir.Path(), {key.Trusted()});
    CIni loaded = UpdateSettings();
    // Keeps the address of loaded, so a later change to loaded is seen by the next MatchRelease
    // without filling the inputs anew.
    WriteInputs in{"base.rom", Sha256Hex(BaseImage()), &loaded, false};
    ReleaseRef ref;
    std::string refusal;
    ASSERT_TRUE(MatchRelease(releases, in, "nothing", ref, refusal)) << refusal;
    GetParam().change(in, loaded);
    EXPECT_FALSE(MatchRelease(releases, in, "nothing was written", ref, refusal));
    EXPECT_EQ(refusal.find(GetParam().says), 0u) << refusal;
    // The caller's words on what happened close the refusal; the colon, the blank and the 19
    // characters behind them make 21.
    EXPECT_EQ(refusal.substr(refusal.size() - 21), ": nothing was written");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseMismatch, ::testing::ValuesIn(kDifferences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseMatch, OtherSettingsNameTheFirstDifferingKeyWithBothValues) {
    TempDir dir;
    TestKey key;
    WriteRelease(dir.path / "a", key, Spec());
    CIni loaded = UpdateSettings();
    SetText(loaded.ssid, "0002");
    SetText(loaded.fw_binary_name, "ELSEWHERE\\BASE.ROM");  // the base is compared by content
    const WriteInputs in{"base.rom", Sha256Hex(BaseImage()), &loaded, false};
    ReleaseRef ref;
    std::string refusal;
    EXPECT_FALSE(MatchRelease(ScanReleaseFolder(dir.Path(), {key.Trusted()}), in, "x", ref, refusal));
    // fw_binary_name differs too, yet ssid is the key named: the file name does not count as a
    // difference. The parenthesis closes the settings file and hash that come before.
    EXPECT_NE(refusal.find(") at ssid: loaded 0002, released 0001: x"), std::string::npos) << refusal;
}

TEST(ReleaseMatch, OfTwoReleasesTheOneWithTheBaseIsExpectedAndAMatchNamesItsRelease) {
    TempDir dir;
    TestKey key;
    ReleaseSpec other = Spec();
    other.name = "line-b";
    // The settings are the same in both releases, so the base decides which one is meant.
    other.base = BaseImage(2048);
    WriteRelease(dir.path / "a", key, Spec());
    WriteRelease(dir.path / "b", key, other);
    const auto releases = ScanReleaseFolder(dir.Path(), {key.Trusted()});
    CIni loaded = UpdateSettings();
    ReleaseRef ref;
    std::string refusal;
    ASSERT_TRUE(MatchRelease(releases, {"b.rom", Sha256Hex(BaseImage(2048)), &loaded, false}, "x", ref, refusal));
    EXPECT_EQ(ref.name, "line-b");
    SetText(loaded.svid, "1234");
    EXPECT_FALSE(MatchRelease(releases, {"b.rom", Sha256Hex(BaseImage(2048)), &loaded, false}, "x", ref, refusal));
    EXPECT_NE(refusal.find("release line-b 1.0"), std::string::npos) << refusal;
}

TEST(ReleaseMatch, AnImageIsAcceptedOnlyAsTheConfiguredImageOfARelease) {
    TempDir dir;
    TestKey key;
    ReleaseSpec cardBound = Spec();
    cardBound.name = "line-b";
    cardBound.bFixImage = false;
    WriteRelease(dir.path / "a", key, Spec());
    WriteRelease(dir.path / "b", key, cardBound);
    const auto releases = ScanReleaseFolder(dir.Path(), {key.Trusted()});
    ReleaseRef ref;
    std::string refusal;
    const std::string configured = ConfiguredSha(BaseImage(), UpdateSettings());
    EXPECT_TRUE(MatchReleaseImage(releases, "x.rom", configured, "n", ref, refusal));
    EXPECT_EQ(ref.name, "line-a");
    // The base file is a part of the release and still refused: it lacks the configured options,
    // so its hash is not that of the configured image.
    EXPECT_FALSE(MatchReleaseImage(releases, "base.rom", Sha256Hex(BaseImage()), "n", ref, refusal));
    EXPECT_NE(refusal.find("is not the configured image of a release; release line-a 1.0: SHA-256 " + configured),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("release line-b 1.0: its image depends on the card"), std::string::npos) << refusal;
}

TEST(ReleaseMatch, WithRequireReleaseOffNothingIsCheckedAndNoReleaseIsNamed) {
    TempDir dir;
    ASSERT_TRUE(platform::WriteFileAtomically(dir / "base.rom", BaseImage()));
    ToolConfig config;
    CUtility util(dir.Path());
    CollectingMessageSink messages;
    const GateRequest gate{config, dir.Path(), "test", "generate", "x"};
    GatedImage image;
    // A name left over from an earlier use, to show that the gate clears it rather than leaving it
    // alone.
    image.release.name = "stale";
    std::string approval, refusal;
    EXPECT_TRUE(PassBuildGate(gate, UpdateSettings(), util, messages, dir.Path(), image, approval, refusal)) << refusal;
    EXPECT_TRUE(image.release.None());
    EXPECT_EQ(approval, "no list");
    const std::string written = ReadFileBytes(image.path);
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(written.begin(), written.end()));
}

TEST(ReleaseVersions, DottedNumbersCompareAsNumbers) {
    // Each pair is given with the order of a against b. 1.9 comes before 1.10 because 9 is less
    // than 10, though as text it would come after; 2.01 equals 2.1 because the leading zero has no
    // value; anything added, as in 1.2.1 or 1.2rc1, puts a version after the plain 1.2.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.9", "1.10", -1}, {"2.1", "2.01", 0},   {"1.2", "1.2.1", -1}, {"10", "9", 1},
        {"1.0", "1.0", 0},   {"1.2rc1", "1.2rc2", -1}, {"1.2", "1.2rc1", -1}, {"3", "2.99", 1},
    };
    for (const auto& c : cases) {
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(CompareReleaseVersions(c.a, c.b)), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(CompareReleaseVersions(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(ReleaseManifest, NamesThatWouldLeaveTheFolderAreRefused) {
    ReleaseManifest m;
    m.name = "a";
    m.version = "1";
    m.signerKeyId = "00";
    m.baseFile = "base.rom";
    m.baseSha256 = m.settingsSha256 = std::string(64, 'a');
    m.settingsFile = "s.ini";
    ReleaseManifest out;
    std::string error;
    ASSERT_TRUE(ParseManifest(ComposeManifest(m), out, error)) << error;
    // In turn: a base file outside the folder, settings under the name of the signature, a release
    // name that climbs out, a version with a leading dot, and one file for both base and settings.
    for (auto spoil : std::initializer_list<std::function<void(ReleaseManifest&)>>{
             [](ReleaseManifest& x) { x.baseFile = "../base.rom"; },
             [](ReleaseManifest& x) { x.settingsFile = kSignatureName; },
             [](ReleaseManifest& x) { x.name = "../up"; },
             [](ReleaseManifest& x) { x.version = ".hidden"; },
             [](ReleaseManifest& x) { x.settingsFile = x.baseFile; }}) {
        ReleaseManifest bad = m;
        spoil(bad);
        EXPECT_FALSE(ParseManifest(ComposeManifest(bad), out, error)) << ComposeManifest(bad);
    }
}

TEST(ReleaseKeys, TheSecretKeyFileIsPrivateNeverOverwrittenAndReadsBack) {
    TempDir dir;
    TestKey key;
    std::string error;
    ASSERT_TRUE(WriteSecretKeyFile(dir / "eng.key", key.publicKey, *key.secret, error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "eng.key").c_str(), &st), 0);
    // st_mode carries the file type as well; the mask leaves the permission bits, which must be
    // read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(WriteSecretKeyFile(dir / "eng.key", key.publicKey, *key.secret, error));
    // The target does not exist, so a writer that followed the link would create it.
    fs::create_symlink(dir / "elsewhere", dir / "link.key");
    EXPECT_FALSE(WriteSecretKeyFile(dir / "link.key", key.publicKey, *key.secret, error));
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a link is not followed";
    std::string publicKey;
    ReleaseSecretKey back;
    ASSERT_TRUE(ReadSecretKeyFile(dir / "eng.key", publicKey, back, error)) << error;
    EXPECT_EQ(publicKey, key.publicKey);
    EXPECT_EQ(back.bytes, key.secret->bytes);
    platform::WriteFileAtomically(dir / "eng.key.pub", PublicKeyFileText("eng", key.publicKey));
    EXPECT_FALSE(ReadSecretKeyFile(dir / "eng.key.pub", publicKey, back, error));
    EXPECT_EQ(PublicKeyFileText("eng", key.publicKey).find("secret"), std::string::npos);
}

TEST(ReleaseKeys, TheToolConfigurationRefusesAMalformedTrustedKey) {
    TempDir dir;
    const std::string good = TestKey{}.Trusted().publicKeyHex;
    struct Case {
        std::string keys;
        bool ok;
    } cases[] = {{R"([{"name": "eng", "public_key": ")" + good + R"("}])", true},
                 {R"([{"name": "eng", "public_key": ")" + good.substr(2) + R"("}])", false},
                 {R"([{"public_key": ")" + good + R"("}])", false},
                 {R"(["")" + good + R"("])", false}};
    for (const Case& c : cases) {
        platform::WriteFileAtomically(dir / "c.json", R"({"require_release": true, "trusted_release_keys": )" + c.keys + "}");
        ToolConfig config;
        std::string error;
        EXPECT_EQ(LoadToolConfig(dir / "c.json", config, error), c.ok) << c.keys << " " << error;
        // The file asks for require_release in all cases, but after a refusal the setting is still
        // at its default of off and not taken over from the file.
        EXPECT_EQ(config.requireRelease, c.ok);
    }
}

}  // namespace
}  // namespace j45x::test
