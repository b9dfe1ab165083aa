// The unlock password: hashing, comparison without regard to case, the
// shipped tool configuration, and j45xctl set-unlock-password.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "CtlRunner.h"
#include "TempDir.h"
#include "settings/ToolConfig.h"

namespace j45x::test {
namespace {

// Checks the unlock password from its hash to the command that stores it. HashUnlockPassword makes
// the stored text and VerifyUnlockPassword compares an entry with it, ignoring case and answering
// false for an empty or malformed hash. The last test feeds set-unlock-password its two entries
// through standard input, then reads back the configuration and the audit record.
TEST(UnlockPassword, HashComparesWithoutRegardToCase) {
    std::string hash = HashUnlockPassword("Abc");
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(hash.find("ABC"), std::string::npos);  // never the password itself
    EXPECT_TRUE(VerifyUnlockPassword(hash, "abc"));
    EXPECT_TRUE(VerifyUnlockPassword(hash, "ABC"));
    EXPECT_FALSE(VerifyUnlockPassword(hash, "abd"));
    EXPECT_FALSE(VerifyUnlockPassword("", "abc"));
    EXPECT_FALSE(VerifyUnlockPassword("not a hash", "abc"));
}

TEST(UnlockPassword, ShippedConfigurationCarriesTheShippedPassword) {
    ToolConfig config;
    std::string error;
    ASSERT_TRUE(LoadToolConfig(SourcePath("config/ZELJ45XMPTool.json"), config, error)) << error;
    EXPECT_TRUE(VerifyUnlockPassword(config.strPasswordHash, "service"));
}

TEST(UnlockPassword, SetUnlockPasswordStoresOnlyTheHash) {
    TempDir dir;
    std::string config = dir / "tool.json";
    // The file starts with an ID table and an audit path but no password, so the test can see that
    // setting one adds the hash without dropping the other fields.
    std::ofstream(config) << R"({ "supported_controllers": [ { "vendor_id": "0x1F45", "device_id": "0x4510" } ],
                                  "audit_record": ")" + dir / "audit.jsonl" + R"(" })";
    // The refused inputs come first and the good one last, so the single audit line at the end
    // also proves that refusals write none. Eight characters are too many, while the seven of the
    // last case are accepted.
    struct Case {
        const char* input;
        int status;
    } cases[] = {
        {"abcdefgh\nabcdefgh\n", 246},  // longer than the login field takes
        {"abc\nabd\n", 246},            // the entries differ
        {"\n\n", 246},
        {"", 246},
        {"Secret1\nSecret1\n", 0},
    };
    for (const Case& c : cases) {
        std::string in = dir / "in.txt";
        std::ofstream(in) << c.input;
        CtlResult r = RunCtl("--config " + config + " set-unlock-password < " + in);
        EXPECT_EQ(r.status, c.status) << c.input << r.err;
    }
    std::string text = ReadFileBytes(config);
    EXPECT_EQ(text.find("Secret1"), std::string::npos);
    // Case is ignored when comparing, so an upper-case form could be stored by mistake as easily
    // as the typed one; both are searched for.
    EXPECT_EQ(text.find("SECRET1"), std::string::npos);
    ToolConfig loaded;
    std::string error;
    ASSERT_TRUE(LoadToolConfig(config, loaded, error)) << error;
    EXPECT_EQ(loaded.supportedIds.size(), 1u);  // the other fields stay
    EXPECT_TRUE(VerifyUnlockPassword(loaded.strPasswordHash, "secret1"));
    // One audit line, for the one password set; never the hash.
    const std::string audit = ReadFileBytes(dir / "audit.jsonl");
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
    EXPECT_NE(audit.find(R"("event":"unlock password set")"), std::string::npos) << audit;
    // The hash is loaded from the file and not computed here, so this searches the audit record
    // for exactly what was stored.
    EXPECT_EQ(audit.find(loaded.strPasswordHash), std::string::npos);
}

// The tool configuration is written under the write rule: a --config that
// is a link to another file the station knows (a JSON object, which a plain
// write would replace with the hash added) is refused and left as it was.
TEST(UnlockPassword, SetUnlockPasswordWritesNoOtherFileOfTheStation) {
    ExampleStationCopy example;
    TempDir dir;
    const std::string record = (CtlFolder().Dir() / "runs.jsonl").string();
    std::ofstream(record) << R"({"kind":"run","schema":2})" << "\n";
    struct Case {
        const char* name;
        std::string target;
        const char* why;
    } cases[] = {
        {"the station file", example.station, "one of the simulated station's own files"},
        {"the run record beside the program", record, "it is the run record"},
    };
    std::ofstream(dir / "in.txt") << "Secret1\nSecret1\n";
    for (const Case& c : cases) {
        const std::string link = dir / "tool.json";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(c.target, link);
        const std::string before = ReadFileBytes(c.target);
        CtlResult r = RunCtl(example.Sim() + "--config " + link + " set-unlock-password < " + dir / "in.txt");
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(ReadFileBytes(c.target), before) << c.name;
    }
    std::filesystem::remove(record);
}

}  // namespace
}  // namespace j45x::test
