// The dialog with require_release on: Generate writes only the configured
// image of an installed release, and each action leaves exactly its event
// (or none) in the audit record.
#include <gtest/gtest.h>

#include <filesystem>

#include "DialogBench.h"
#include "ReleaseFixture.h"
#include "run/AuditRecord.h"
#include "run/RunRecord.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

// One table feeds both sides: the bench loads it as the dialog's settings, and the constructor
// parses the same text into the release's settings. An untouched dialog therefore matches the
// release, and typing 0002 into the SSID field makes ssid the one difference.
const std::vector<std::pair<std::string, std::string>> kReleased = {
    {"fw_update_enable", "1"}, {"fw_binary_name", "base.rom"}, {"subsys_enable", "1"},
    {"svid", "1F45"},          {"ssid", "0001"}};

// The bench's base file and settings, released and installed in its folder.
struct ReleasedBench : DialogBench {
    TestKey key;
    // What the tests compare with: the names line-a and 1.0, the SHA-256 of the manifest, and the
    // SHA-256 of the base image with the released settings applied.
    ReleaseRef release;

    // The release is on disk and the tool configuration names its key before Init() runs, so the
    // dialog starts with both in place.
    ReleasedBench() : DialogBench({0x12, 0x11}, SettingsText(kReleased)) {
        ReleaseSpec spec;
        // These bytes have to equal the bench's own base.rom, or Generate would refuse the base
        // file before any other check of these tests could count.
        spec.base = std::string(512, '\xFF');
        ParseIniText(SettingsText(kReleased), spec.settings);
        const std::string manifest = WriteRelease(dir.path / "releases" / "line-a-1.0", key, spec);
        release = {"line-a", "1.0", Sha256Hex(manifest), ConfiguredSha(spec.base, spec.settings)};
        services.toolConfig.requireRelease = true;
        services.toolConfig.trustedReleaseKeys = {key.Trusted()};
        Init();
    }
    // Reads the record from disk afresh at each call. A line the reader had to skip fails the test
    // instead of silently dropping out of the list.
    std::vector<nlohmann::json> Audit() {
        size_t skipped = 0;
        auto lines = ReadRecordLines(dir / kAuditRecordName, skipped);
        EXPECT_EQ(skipped, 0u);
        return lines;
    }
    // The names come in file order, so comparing the whole vector catches a surplus, missing or
    // misplaced event.
    std::vector<std::string> Events() {
        std::vector<std::string> events;
        for (const auto& line : Audit()) events.push_back(line["event"]);
        return events;
    }
    std::string Rom() { return dir / "Config_NewRom.rom"; }
};

TEST(DialogRelease, OnlyATriedLoginIsAnEventAndLockingIsNone) {
    ReleasedBench b;
    b.Unlock("WRONG");
    EXPECT_EQ(b.dlg->m_bUnlocked, 0);
    b.io.onModal = [](QDialog& d) { d.reject(); return d.result(); };  // Cancel: no attempt
    b.Click(idc::kUnlock);
    b.Unlock();
    // Fatal on failure, because the next click locks only an unlocked dialog; on a locked one it
    // would ask for the password again.
    ASSERT_EQ(b.dlg->m_bUnlocked, 1);
    b.Click(idc::kUnlock);  // locks again
    EXPECT_EQ(b.dlg->m_bUnlocked, 0);
    // Four actions leave two events: the wrong password and the right one. The cancelled prompt
    // and the locking add none.
    EXPECT_EQ(b.Events(), (std::vector<std::string>{kAuditUnlockFailed, kAuditUnlock}));
}

TEST(DialogRelease, GenerateWithTheReleasesOwnSettingsWritesItsConfiguredImage) {
    ReleasedBench b;
    b.Unlock();
    b.Click(idc::kGenerate);
    ASSERT_EQ(b.io.messages, std::vector<std::string>{"Create new bin file [" + b.Rom() + "] Successful!!"});
    // Hashes the bytes on disk against a checksum computed apart from the dialog, so the success
    // message alone is not enough.
    EXPECT_EQ(Sha256Hex(ReadFileBytes(b.Rom())), b.release.configuredImageSha256);
    EXPECT_EQ(b.Events(), std::vector<std::string>{kAuditUnlock}) << "a released Generate is no event";
}

TEST(DialogRelease, GenerateWithOtherSettingsIsRefusedAtTheFieldAndAudited) {
    ReleasedBench b;
    b.Unlock();
    b.Type(idc::kSsid, "0002");
    b.Click(idc::kGenerate);
    ASSERT_EQ(b.io.messages.size(), 1u);
    // Position 0 means the message starts with this text. The settings file's checksum that
    // follows is not pinned, so the rest is matched separately.
    EXPECT_EQ(b.io.messages[0].find("The settings differ from those of release line-a 1.0 (settings file "
                                    "ZELJ45XMPTool.ini, SHA-256 "),
              0u)
        << b.io.messages[0];
    EXPECT_NE(b.io.messages[0].find(") at ssid: loaded 0002, released 0001: Config_NewRom.rom was not generated"),
              std::string::npos)
        << b.io.messages[0];
    EXPECT_FALSE(fs::exists(b.Rom())) << "nothing written";
    const auto audit = b.Audit();
    // Also guards the index below: audit[1] exists only if both events were recorded.
    ASSERT_EQ(b.Events(), (std::vector<std::string>{kAuditUnlock, kAuditReleaseRefused}));
    EXPECT_EQ(audit[1]["action"], "generate");
    EXPECT_EQ(audit[1]["reason"], b.io.messages[0]);
}

TEST(DialogRelease, SavingTheSettingsIsAnEventWithTheSavedFilesChecksum) {
    ReleasedBench b;
    b.Unlock();
    // The answer is queued before the click, since the save prompt takes it while the click is
    // being handled.
    b.io.saveAnswers.push_back(b.dir / "saved.ini");
    b.Click(idc::kSaveIni);
    ASSERT_TRUE(fs::exists(b.dir / "saved.ini"));
    const auto audit = b.Audit();
    ASSERT_EQ(b.Events(), (std::vector<std::string>{kAuditUnlock, kAuditSettingsSaved}));
    EXPECT_EQ(audit[1]["file"], b.dir / "saved.ini");
    EXPECT_EQ(audit[1]["settings_sha256"], Sha256Hex(ReadFileBytes(b.dir / "saved.ini")));
}

// Whatever the event: the dialog, the station and the operator are named,
// and the unlock password's hash never appears.
TEST(DialogRelease, EveryAuditLineNamesTheDialogStationAndOperatorAndNoSecret) {
    ReleasedBench b;
    b.Unlock("WRONG");
    b.Unlock();
    b.Type(idc::kSsid, "0002");
    b.Click(idc::kGenerate);
    b.io.saveAnswers.push_back(b.dir / "saved.ini");
    b.Click(idc::kSaveIni);
    const auto audit = b.Audit();
    // Failed unlock, unlock, refused Generate and saved settings make four. Without the count, an
    // empty record would pass the loop unchecked.
    ASSERT_EQ(audit.size(), 4u);
    for (const auto& line : audit) {
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(line["program"], "ZELJ45xMPTool");
        EXPECT_EQ(line["station_id"], platform::HostName());
        EXPECT_EQ(line["operator"], platform::OperatorName());
        EXPECT_FALSE(line["time"].get<std::string>().empty());
        // Searches the whole serialized line, so the hash is found in whichever field it might
        // turn up.
        EXPECT_EQ(line.dump().find(b.services.toolConfig.strPasswordHash), std::string::npos);
    }
}

TEST(DialogRelease, GenerateRefusesAnotherBaseFileNamingBothChecksums) {
    ReleasedBench b;
    b.Unlock();
    // Replaced after Init(), so the refusal must carry the checksum of the bytes now on disk, not
    // of those the dialog started with.
    b.WriteFile("base.rom", std::string(512, '\xFE'));
    b.Click(idc::kGenerate);
    ASSERT_EQ(b.io.messages.size(), 1u);
    EXPECT_EQ(b.io.messages[0], "The firmware file BASE.ROM (SHA-256 " + Sha256Hex(std::string(512, '\xFE')) +
                                    ") is not the base file of release line-a 1.0 (base.rom, SHA-256 " +
                                    Sha256Hex(std::string(512, '\xFF')) + "): Config_NewRom.rom was not generated");
    EXPECT_FALSE(fs::exists(b.Rom()));
}

TEST(DialogRelease, WithRequireReleaseOffGenerateIgnoresTheReleases) {
    ReleasedBench b;
    // Switched off after Init(), so the test also requires the dialog to go by the current flag.
    // The 0002 typed below is the change that is refused while the flag is on.
    b.services.toolConfig.requireRelease = false;
    b.Unlock();
    b.Type(idc::kSsid, "0002");
    b.Click(idc::kGenerate);
    EXPECT_EQ(b.io.messages, std::vector<std::string>{"Create new bin file [" + b.Rom() + "] Successful!!"});
}

}  // namespace
}  // namespace j45x::test
