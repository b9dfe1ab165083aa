// The run record "runs.jsonl": one JSON object per line, appended for every
// controller a run (or j45xctl update / check) worked on, and one for the run
// itself, by the record file's rules (record/RecordFile.h). The record never
// holds a secret: no password, no hash of one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hw/AccessLib.h"
#include "hw/ControllerInfo.h"
#include "image/Release.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "record/RecordFile.h"
#include "settings/ToolConfig.h"
#include "spi/FlashPart.h"

namespace j45x {

// The fields of every line since schema 2 (run/README.md).
inline constexpr int kRecordSchema = 2;

// Who and where, the same on every line of one run: one run of the dialog,
// or one j45xctl command.
struct RunIdentity {
    std::string runId;  // UUID version 4
    std::string stationId;
    std::optional<std::string> line;
    std::string operatorName;
    nlohmann::json release = "none";  // or {"name", "version", "manifest_sha256"}
};

// A fresh run of this station: a new run id, the configuration's station
// (the host name when it names none) and line, the operator of this process.
RunIdentity NewRunIdentity(const ToolConfig& config);

// One timed step of a controller's work: "erase", "write", "verify",
// "check", "loopback port 0 gen 2", ...
struct StepRecord {
    std::string name;
    uint64_t durationMs = 0;
    int32_t result = 0;
};

// The step a failed card failed at: its first step whose result is not 0;
// null when none is. The line database's line_failed_step
// (line/migrations/020_dashboard.sql) answers the same and must match it.
const StepRecord* FirstFailingStep(const std::vector<StepRecord>& steps);
// A record line's steps (a step that is not an object is left out).
std::vector<StepRecord> StepsOfLine(const nlohmann::json& line);

struct ControllerRunRecord {
    RunIdentity identity;
    std::string recordId;  // empty: a new UUID when the line is made
    std::string slot;      // the fixture's label, or the location "BB:DD.F"
    std::optional<std::string> serial;  // none while serials are off
    std::string started;  // UTC, ISO 8601
    std::string ended;
    std::string host;
    std::string version;
    std::optional<int> controller = 0;  // none: a card discovery left out of the table
    int bus = 0, device = 0, function = 0;
    uint32_t vendorId = 0, deviceId = 0;
    int linkGen = 0;
    std::string flashPart;     // vendor and part name
    std::string flashIdBytes;  // identification bytes, hexadecimal
    std::string imageName;
    uint32_t imageSize = 0;
    std::string imageSha256;  // of the bytes written (or compared)
    std::string imageApproval;  // "approved", "no list", or empty without an image
    std::string mode;           // "update", "check", "loopback", joined with "+"
    nlohmann::json options = nlohmann::json::object();  // options that went into the configured image
    std::vector<StepRecord> steps;
    int attempts = 0;
    bool pass = false;
    int32_t code = 0;
};

struct RunSummaryRecord {
    RunIdentity identity;
    std::string recordId;  // empty: a new UUID when the line is made
    std::string started;
    std::string ended;
    std::string host;
    std::string version;
    std::string mode;
    int controllers = 0;
    bool pass = false;
    int exitCode = 0;
    // The base file's approval: "approved", "not approved", "no list"; empty
    // when the run wrote no image.
    std::string imageApproval;
};

// Fills the station and controller fields of a record: host, version, the
// controller's location, its IDs (offset 0, read again), link generation and
// flash part. The times, image, steps and verdict are the caller's.
void DescribeController(IAccessLib& lib, const ControllerInfo& rec, const FlashPartInfo& part,
                        ControllerRunRecord& out);

// The flash part and its identification bytes; nothing for "no part".
void DescribeFlash(const FlashPartInfo& part, ControllerRunRecord& out);

// The mode word of a record: the operation bits (1 update, 2 loopback,
// 4 check) as words joined with "+".
std::string RunModeText(uint8_t ucMode);

// The record's "release": "none", or {"name", "version", "manifest_sha256"}.
nlohmann::json ReleaseJson(const ReleaseRef& release);
// A line's release as report counts it: "NAME VERSION", or "none" (also for
// lines written before releases were recorded).
std::string ReleaseLabel(const nlohmann::json& line);

std::string ToJsonLine(const ControllerRunRecord& record);
std::string ToJsonLine(const RunSummaryRecord& record);

}  // namespace j45x
