// The audit record: its lines, who they name, and whole lines only when a
// writer is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "TempDir.h"
#include "platform/Host.h"
#include "run/AuditRecord.h"
#include "run/RunRecord.h"

namespace j45x::test {
namespace {

TEST(AuditRecord, ALineNamesTimeEventOperatorAndStationThenItsOwnFields) {
    ToolConfig config;
    config.stationId = "bench-3";
    const nlohmann::json line =
        nlohmann::json::parse(AuditLine(config, "j45xctl", kAuditReleaseInstalled, {{"release", "line-a 1.0"}}));
    EXPECT_EQ(line["kind"], "audit");
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 dashes.
    EXPECT_EQ(line["record_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(line["event"], "release installed");
    EXPECT_EQ(line["station_id"], "bench-3");
    EXPECT_EQ(line["host"], platform::HostName());
    EXPECT_EQ(line["operator"], platform::OperatorName());
    EXPECT_EQ(line["program"], "j45xctl");
    EXPECT_EQ(line["release"], "line-a 1.0");
    EXPECT_EQ(line["time"].get<std::string>().back(), 'Z');
    // With no station configured, the host name takes its place, so the line still names where it
    // came from.
    config.stationId.clear();
    EXPECT_EQ(nlohmann::json::parse(AuditLine(config, "x", kAuditUnlock, {}))["station_id"], platform::HostName());
}

TEST(AuditRecord, KilledWritersLeaveWholeLinesOnly) {
    TempDir dir;
    ToolConfig config;
    config.auditRecordPath = dir / "audit.jsonl";
    const nlohmann::json details = {{"reason", std::string(5000, 'r')}};  // lines across a page
    // One line written before the first fork makes sure that the file exists and has a full line,
    // even if each child dies before its first append.
    ASSERT_TRUE(AppendAudit(config, dir.Path(), "j45xctl", kAuditReleaseRefused, details));
    // The fixed seed repeats the same delays, 200 to 3199 microseconds, in each run. The child
    // never leaves its loop, so it cannot go on into the test code, and it is reaped before the
    // next one starts.
    std::mt19937 random(24);
    for (int attempt = 0; attempt < 20; ++attempt) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            for (;;) AppendAudit(config, dir.Path(), "j45xctl", kAuditReleaseRefused, details);
        ::usleep(200 + random() % 3000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(AppendAudit(config, dir.Path(), "j45xctl", kAuditUnlock));
    size_t skipped = 0;
    const auto lines = ReadRecordLines(dir / "audit.jsonl", skipped);
    EXPECT_EQ(skipped, 0u);
    ASSERT_GE(lines.size(), 2u);
    // The last line is left out because it is the unlock event appended after the kills, which has
    // no reason field. Comparing the full 5000 characters would show a line cut short or mixed
    // with another.
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["reason"], details["reason"]);
    EXPECT_EQ(lines.back()["event"], kAuditUnlock);
    const std::string bytes = ReadFileBytes(dir / "audit.jsonl");
    EXPECT_EQ(bytes.back(), '\n');
}

}  // namespace
}  // namespace j45x::test
