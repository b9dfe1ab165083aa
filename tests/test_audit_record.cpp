// The audit record: who, when, where and what come first on every line and
// no event's own field can take their place; lines follow the record file's
// rules.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/Host.h"
#include "record/RecordFile.h"
#include "run/AuditRecord.h"

namespace j45x::test {
namespace {

using Json = nlohmann::json;

const std::vector<std::string> kHeader = {"kind",     "record_id",  "time", "event",
                                          "operator", "station_id", "host", "program"};

std::vector<std::string> KeysInOrder(const std::string& line) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(AuditRecord, TheHeaderComesFirstThenTheEventsOwnFields) {
    ToolConfig config;
    config.stationId = "bench-3";
    const std::string text = AuditLine(config, "j45xctl", kAuditReleaseInstalled, {{"release", "line-a 1.0"}});
    std::vector<std::string> want = kHeader;
    want.push_back("release");
    EXPECT_EQ(KeysInOrder(text), want);
    const Json line = Json::parse(text);
    EXPECT_EQ(line["station_id"], "bench-3");
    EXPECT_EQ(line["release"], "line-a 1.0");
    config.stationId.clear();
    EXPECT_EQ(Json::parse(AuditLine(config, "x", kAuditUnlock, {}))["station_id"], platform::HostName())
        << "a station without an id is its host";
}

// An event whose fields name a header field (a release's manifest, a refusal
// reason built from outside text) cannot change who did what, when or where.
TEST(AuditRecord, AnEventsFieldsCannotOverwriteTheHeader) {
    ToolConfig config;
    config.stationId = "bench-3";
    Json forged = Json::object();
    for (const std::string& key : kHeader) forged[key] = "forged " + key;
    forged["reason"] = "kept";
    const std::string text = AuditLine(config, "j45xctl", kAuditReleaseRefused, forged);
    const Json line = Json::parse(text);
    for (const std::string& key : kHeader) EXPECT_NE(line[key], "forged " + key) << key;
    EXPECT_EQ(line["kind"], "audit");
    EXPECT_EQ(line["event"], kAuditReleaseRefused);
    EXPECT_EQ(line["program"], "j45xctl");
    EXPECT_EQ(line["operator"], platform::OperatorName());
    EXPECT_EQ(line["station_id"], "bench-3");
    EXPECT_EQ(line["host"], platform::HostName());
    EXPECT_EQ(line["record_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(line["time"].get<std::string>().back(), 'Z');
    EXPECT_EQ(line["reason"], "kept");
    std::vector<std::string> want = kHeader;
    want.push_back("reason");
    EXPECT_EQ(KeysInOrder(text), want);
}

// The audit record is appended by the record file's rules: a torn tail a
// killed writer left is cut before the next line.
TEST(AuditRecord, TheNextLineCutsATornTail) {
    TempDir dir;
    ToolConfig config;
    config.auditRecordPath = dir / "audit.jsonl";
    ASSERT_TRUE(AppendAudit(config, dir.Path(), "j45xctl", kAuditUnlockFailed));
    std::ofstream(dir / "audit.jsonl", std::ios::app) << R"({"kind":"audit","event":"unl)";
    ASSERT_TRUE(AppendAudit(config, dir.Path(), "j45xctl", kAuditUnlock));
    size_t skipped = 0;
    const std::vector<Json> lines = ReadRecordLines(dir / "audit.jsonl", skipped);
    EXPECT_EQ(skipped, 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], kAuditUnlockFailed);
    EXPECT_EQ(lines[1]["event"], kAuditUnlock);
}

}  // namespace
}  // namespace j45x::test
