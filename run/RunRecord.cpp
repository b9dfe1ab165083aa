#include "run/RunRecord.h"

#include <cstdio>

#include "base/ErrorCodes.h"
#include "platform/Host.h"
#include "platform/Uuid.h"

namespace j45x {

namespace {

using Json = nlohmann::json;

// The fields of schema 2 every line begins with.
Json IdentityJson(const char* kind, const RunIdentity& id, const std::string& recordId) {
    // An empty recordId gets a fresh UUID on each call, so turning the same record into a line
    // twice gives two different ids unless the caller has set one. A station without a line number
    // writes null, which keeps the key present.
    return {{"kind", kind},
            {"schema", kRecordSchema},
            {"record_id", recordId.empty() ? platform::NewUuidV4() : recordId},
            {"run_id", id.runId},
            {"station_id", id.stationId},
            {"line", id.line ? Json(*id.line) : Json()},
            {"operator", id.operatorName},
            {"release", id.release}};
}

// Starting from an explicit array makes a record without steps write [] instead of null.
Json StepsJson(const std::vector<StepRecord>& steps) {
    Json out = Json::array();
    for (const StepRecord& s : steps)
        out.push_back({{"step", s.name}, {"duration_ms", s.durationMs}, {"result", s.result}});
    return out;
}

}  // namespace

const StepRecord* FirstFailingStep(const std::vector<StepRecord>& steps) {
    for (const StepRecord& step : steps)
        if (step.result != 0) return &step;
    return nullptr;
}

std::vector<StepRecord> StepsOfLine(const Json& line) {
    std::vector<StepRecord> out;
    for (const Json& step : line.value("steps", Json::array()))
        if (step.is_object())
            out.push_back({step.value("step", std::string("?")), step.value("duration_ms", uint64_t{0}),
                           step.value("result", int32_t{0})});
    return out;
}

void DescribeController(IAccessLib& lib, const ControllerInfo& rec, const FlashPartInfo& part,
                        ControllerRunRecord& out) {
    out.host = platform::HostName();
    out.version = J45X_VERSION;
    out.controller = rec.ucIndex;
    out.bus = rec.ucBus;
    out.device = rec.ucDevice;
    out.function = rec.ucFunction;
    // The first configuration dword holds the vendor id in its low half and the device id in its
    // high half: 0x12345678 gives vendor 0x5678 and device 0x1234.
    const uint32_t ids = lib.PCI_Read_DWORD(rec.ucBus, rec.ucDevice, rec.ucFunction, 0);
    out.vendorId = ids & 0xFFFF;
    out.deviceId = ids >> 16;
    // The whole status byte is compared, not just some of its bits, so any value other than 0x11
    // and 0x12 is recorded as 0.
    out.linkGen = rec.ucLinkStatus == 0x11 ? 1 : rec.ucLinkStatus == 0x12 ? 2 : 0;
    DescribeFlash(part, out);
}

// Without a recognised part the flash fields of the record keep what they held before the call.
void DescribeFlash(const FlashPartInfo& part, ControllerRunRecord& out) {
    if (IsNoPart(part)) return;
    out.flashPart = std::string(part.szVendor) + " " + part.szPart;
    char id[16];
    std::snprintf(id, sizeof id, "%02X %02X %02X", part.aucId[0], part.aucId[1], part.aucId[2]);
    out.flashIdBytes = id;
}

// Tests the bits that RunControl.h names MODE_UPDATE, MODE_CHECK and MODE_LOOPBACK, but as plain
// numbers, so both places must change together. The words come in a fixed order that is not the
// bit order: 0x06 gives "check+loopback", and 0 gives an empty string.
std::string RunModeText(uint8_t ucMode) {
    std::string out;
    auto add = [&out](const char* word) { out += (out.empty() ? "" : "+") + std::string(word); };
    if (ucMode & 0x01) add("update");
    if (ucMode & 0x04) add("check");
    if (ucMode & 0x02) add("loopback");
    return out;
}

// Either the string "none" or an object; ReleaseLabel tells the two apart by type, so the object
// form must stay an object.
Json ReleaseJson(const ReleaseRef& release) {
    if (release.None()) return "none";
    return {{"name", release.name}, {"version", release.version}, {"manifest_sha256", release.manifestSha256}};
}

// Lines with no release field and lines holding the string "none" share one label, so they are
// counted together in the summary.
std::string ReleaseLabel(const Json& line) {
    const auto it = line.find("release");
    if (it == line.end() || !it->is_object()) return "none";
    return it->value("name", std::string("?")) + " " + it->value("version", std::string("?"));
}

// The ids are drawn once per call, so a run must make one identity and copy it into all its
// records for their run_id to match. The release is not set here.
RunIdentity NewRunIdentity(const ToolConfig& config) {
    RunIdentity id;
    id.runId = platform::NewUuidV4();
    id.stationId = StationIdOf(config);
    id.line = config.line;
    id.operatorName = platform::OperatorName();
    return id;
}

std::string ToJsonLine(const ControllerRunRecord& r) {
    Json j = IdentityJson("controller", r.identity, r.recordId);
    j.update(Json{{"slot", r.slot},
              {"serial", r.serial ? Json(*r.serial) : Json()},
              {"started", r.started},
              {"ended", r.ended},
              {"host", r.host},
              {"version", r.version},
              {"controller", r.controller ? Json(*r.controller) : Json()},
              {"bus", r.bus},
              {"device", r.device},
              {"function", r.function},
              {"vendor_id", r.vendorId},
              {"device_id", r.deviceId},
              {"link_gen", r.linkGen},
              {"flash_part", r.flashPart},
              {"flash_id", r.flashIdBytes},
              {"image", r.imageName},
              {"image_size", r.imageSize},
              {"image_sha256", r.imageSha256},
              {"image_approval", r.imageApproval},
              {"mode", r.mode},
              {"options", r.options},
              {"steps", StepsJson(r.steps)},
              {"attempts", r.attempts},
              {"verdict", r.pass ? "PASS" : "FAIL"},
              {"pass", r.pass},
              {"code", r.code},
              {"code_text", r.code == 0 ? "" : strErrorText(r.code)}});
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ToJsonLine(const RunSummaryRecord& r) {
    Json j = IdentityJson("run", r.identity, r.recordId);
    j.update(Json{{"started", r.started},         {"ended", r.ended},
                  {"host", r.host},        {"version", r.version},         {"mode", r.mode},
                  {"controllers", r.controllers}, {"verdict", r.pass ? "PASS" : "FAIL"}, {"pass", r.pass},
                  {"exit_code", r.exitCode}});
    // The key is left out when there is no approval text, unlike in the controller line, where it
    // is always written.
    if (!r.imageApproval.empty()) j["image_approval"] = r.imageApproval;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace j45x
