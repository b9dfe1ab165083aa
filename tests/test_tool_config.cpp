// The tool configuration file: the supported-controller ID table.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "TestStation.h"
#include "TempDir.h"
#include "base/Log.h"
#include "hw/RegisterAccess.h"
#include "image/Release.h"
#include "settings/ToolConfig.h"

namespace j45x::test {
namespace {

// Checks how the tool configuration is read and where its values end up. LoadToolConfig answers
// true or false and leaves the defaults in the struct when it fails, while ReadToolConfig tells a
// loaded, an absent and a refused file apart. Most tests write a small JSON text into a temporary
// folder, read it and compare the fields and the field name in the error text. Loaded IDs are also
// followed into ScanPciBus, which needs them set through SetSupportedIds first.
TEST(ToolConfig, ShippedFileMatchesTheBuiltInDefaults) {
    ToolConfig config;
    std::string error;
    ASSERT_TRUE(LoadToolConfig(std::string(J45X_SOURCE_DIR) + "/config/ZELJ45XMPTool.json", config, error)) << error;
    EXPECT_EQ(config.supportedIds, ShippedSupportedIds());
    EXPECT_EQ(config.supportedIds.size(), 8u);
    EXPECT_EQ(config.autoMessageSeconds, 30u) << "an unattended box closes itself after 30 s";
}

// The run record, the audit record and the release folder: each its own
// field, relative to the program folder ("\\" a separator as in settings
// files), or its name beside the program when unset.
TEST(ToolConfig, EachPlacedFileIsItsConfiguredPathElseBesideTheProgram) {
    struct Place {
        const char* name;
        std::string ToolConfig::*field;
        std::string (*pathOf)(const ToolConfig&, const std::string&);
        const char* defaultName;
    };
    const Place places[] = {
        {"run record", &ToolConfig::runRecordPath, RunRecordPathOf, "runs.jsonl"},
        {"audit record", &ToolConfig::auditRecordPath, AuditRecordPathOf, "audit.jsonl"},
        {"release folder", &ToolConfig::releaseFolder, ReleaseFolderOf, "releases"},
    };
    TempDir dir;
    const std::string programDir = dir.path.string();
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        ToolConfig config;
        EXPECT_EQ(place.pathOf(config, programDir), programDir + "/" + place.defaultName);
        // The backslash becomes a slash and the relative path is joined to the program folder; the
        // absolute path below is taken as it is.
        config.*place.field = "data\\mine";
        EXPECT_EQ(place.pathOf(config, programDir), programDir + "/data/mine");
        config.*place.field = "/srv/station/mine";
        EXPECT_EQ(place.pathOf(config, programDir), "/srv/station/mine");
        // Another place's field moves nothing here.
        ToolConfig other;
        // Places are told apart by address, so both loops must walk the array by reference; with
        // copies, the place's own field would be overwritten too.
        for (const Place& p : places)
            if (&p != &place) other.*p.field = "elsewhere";
        EXPECT_EQ(place.pathOf(other, programDir), programDir + "/" + place.defaultName);
    }
}

TEST(ToolConfig, AutoMessageSecondsFromZeroToADay) {
    // 86400 is 24 * 60 * 60 and the last value accepted. Values outside the range are neither
    // clamped nor wrapped: the load fails and the field holds its default.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"0", 0u}, {"5", 5u}, {"86400", 86400u}, {"86401", std::nullopt}, {"-1", std::nullopt}, {"\"x\"", std::nullopt},
    };
    for (auto [value, want] : cases) {
        TempDir dir;
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the load reads it.
        std::ofstream(dir.File("cfg.json")) << R"({"auto_message_seconds":)" << value << "}";
        ToolConfig config;
        std::string error;
        EXPECT_EQ(LoadToolConfig(dir.File("cfg.json"), config, error), want.has_value()) << value << " " << error;
        EXPECT_EQ(config.autoMessageSeconds, want.value_or(kDefaultAutoMessageSeconds)) << value;
        if (!want) {
            EXPECT_NE(error.find("auto_message_seconds"), std::string::npos) << error;
        }
    }
}

TEST(ToolConfig, SiteIdsAreUsedByTheScan) {
    TempDir dir;
    // An ID may be a hex string or a plain number: 4660 is 0x1234, so both halves of the match
    // word come out as 0x1234.
    std::ofstream(dir.File("cfg.json")) << R"({"supported_controllers":[{"vendor_id":"0x1234","device_id":4660}]})";
    ToolConfig config;
    std::string error;
    ASSERT_TRUE(LoadToolConfig(dir.File("cfg.json"), config, error)) << error;
    ASSERT_EQ(config.supportedIds.size(), 1u);
    EXPECT_EQ(config.supportedIds[0].MatchWord(), 0x12341234u);
    TestStation b = TestStation::Empty();
    b.station.AddFunction(4, 0, 0, 0x1234, 0x1234);
    b.AddController(2);  // a shipped ID, not in the site's table
    // Must come before the scan. The site's table replaces the shipped one, so of the two
    // controllers on the bus only the one on bus 4 is found.
    b.ops.SetSupportedIds(config.supportedIds);
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(b.util.m_ucControllerCount, 1);
    EXPECT_EQ(b.util.m_aController[0].ucBus, 4);
}

TEST(ToolConfig, RegisterPauseIsTheDescribedPacingUnlessTheSiteSetsIt) {
    // A missing field gives 100, while 0 is a real setting and not taken as unset. A number in
    // quotes is accepted, and 1000 is the upper limit, since 1001 is refused in the next test.
    const std::pair<const char*, uint32_t> cases[] = {
        {"{}", 100}, {R"({"register_pause_ms":0})", 0}, {R"({"register_pause_ms":"10"})", 10},
        {R"({"register_pause_ms":1000})", 1000},
    };
    for (auto [text, expected] : cases) {
        TempDir dir;
        std::ofstream(dir.File("cfg.json")) << text;
        ToolConfig config;
        std::string error;
        ASSERT_TRUE(LoadToolConfig(dir.File("cfg.json"), config, error)) << text << ": " << error;
        EXPECT_EQ(config.registerPauseMs, expected) << text;
    }
    EXPECT_EQ(ToolConfig{}.registerPauseMs, kDefaultRegisterPauseMs);
}

TEST(ToolConfig, BadFilesFallBackToTheShippedTableWithAnEvent) {
    // The error names the bad field, with the entry's index where it is in the table. 0x10000 is
    // one above the largest 16-bit ID, and an empty table is refused rather than read as
    // supporting no controller.
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "tool configuration"},
        {R"({"supported_controllers":[{"vendor_id":"0x1F45"}]})", "supported_controllers[0].device_id"},
        {R"({"supported_controllers":[{"vendor_id":"0x1F45","device_id":"0x10000"}]})",
         "supported_controllers[0].device_id"},
        {R"({"supported_controllers":[{"vendor_id":"0x1F45","device_id":"45x"}]})",
         "supported_controllers[0].device_id"},
        {R"({"supported_controllers":[]})", "supported_controllers"},
        {R"({"register_pause_ms":1001})", "register_pause_ms"},
        {R"({"register_pause_ms":-1})", "register_pause_ms"},
        {R"({"register_pause_ms":"fast"})", "register_pause_ms"},
    };
    for (auto [text, field] : cases) {
        TempDir dir;
        std::ofstream(dir.File("cfg.json")) << text;
        ScopedLogCapture log;
        ToolConfig config;
        // Plays the part of a value left by an earlier load. A refused file must clear it, or the
        // old hash would stay in force.
        config.strPasswordHash = "stale";
        std::string error;
        EXPECT_FALSE(LoadToolConfig(dir.File("cfg.json"), config, error)) << text;
        EXPECT_NE(error.find(field), std::string::npos) << error;
        EXPECT_EQ(config.supportedIds, ShippedSupportedIds());
        EXPECT_TRUE(config.strPasswordHash.empty());
        EXPECT_EQ(log.CountEvents(field), 1u);
    }
    ToolConfig config;
    std::string error;
    // An absent file also gives false here, so a caller that must tell it from a bad file needs
    // ReadToolConfig.
    EXPECT_FALSE(LoadToolConfig("/nonexistent/ZELJ45XMPTool.json", config, error));
    EXPECT_EQ(config.supportedIds, ShippedSupportedIds());
}

// Only an absent file means the defaults; a file that is there and cannot be
// read whole (a field of the wrong type, an unknown or misspelt field, a bad
// entry, a folder) is refused, and nothing of it is used.
TEST(ToolConfig, AFileThatCannotBeReadWholeIsRefusedNotHalfUsed) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.json");
    const std::string hash(64, 'a');
    // In the first row the good entry precedes the bad one, so a reader that filled the list as it
    // went would leave one image approved. Entries count from 0, hence approved_images[1].
    const std::pair<std::string, const char*> refused[] = {
        {R"({"approved_images": [")" + hash + R"(", "xyz"]})", "approved_images[1]"},
        {R"({"approved_images": ")" + hash + R"("})", "approved_images"},
        {R"({"parallel_run": 1})", "parallel_run"},
        {R"({"run_record": ["a"]})", "run_record"},
        {R"({"unlock_password_hash": false})", "unlock_password_hash"},
        {R"({"aproved_images": []})", "aproved_images"},
        {"[]", "JSON object"},
    };
    for (const auto& [text, field] : refused) {
        std::ofstream(dir / "cfg.json") << text;
        ToolConfig config;
        std::string error;
        EXPECT_EQ(ReadToolConfig(dir / "cfg.json", config, error), ToolConfigStatus::kRefused) << text;
        EXPECT_NE(error.find(field), std::string::npos) << error;
        EXPECT_TRUE(config.approvedImages.empty()) << "nothing of the file is used";
    }
    ToolConfig config;
    std::string error;
    // The path exists but is a folder, so it is refused; counted as absent, it would silently
    // stand for the defaults.
    EXPECT_EQ(ReadToolConfig(dir / "folder.json", config, error), ToolConfigStatus::kRefused);
    EXPECT_EQ(ReadToolConfig(dir / "none.json", config, error), ToolConfigStatus::kAbsent);
    // The same hash that stood in the refused files now loads, which shows that the entry beside
    // it or the missing list caused those refusals.
    std::ofstream(dir / "cfg.json") << R"({"approved_images": [")" + hash + R"("], "parallel_run": true})";
    ASSERT_EQ(ReadToolConfig(dir / "cfg.json", config, error), ToolConfigStatus::kLoaded) << error;
    EXPECT_EQ(config.approvedImages, std::vector<std::string>{hash});
    EXPECT_TRUE(config.parallelRun);
}

}  // namespace
}  // namespace j45x::test
