#include "run/RunRecord.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/ErrorCodes.h"
#include "platform/Host.h"
#include "platform/Uuid.h"

namespace j45x {

namespace {

using Json = nlohmann::json;

// The fields of schema 2 every line begins with.
Json IdentityJson(const char* kind, const RunIdentity& id, const std::string& recordId) {
    return {{"kind", kind},
            {"schema", kRecordSchema},
            {"record_id", recordId.empty() ? platform::NewUuidV4() : recordId},
            {"run_id", id.runId},
            {"station_id", id.stationId},
            {"line", id.line ? Json(*id.line) : Json()},
            {"operator", id.operatorName},
            {"release", id.release}};
}

std::string Text(const Json& line, const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Number(const Json& line, const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The slot a line names; an old line without one, its location.
std::string SlotOfLine(const Json& line) {
    std::string slot = Text(line, "slot");
    if (!slot.empty()) return slot;
    auto number = [&](const char* key) { return uint8_t(Number(line, key) & 0xFF); };
    return LocationText(number("bus"), number("device"), number("function"));
}

Json StepsJson(const std::vector<StepRecord>& steps) {
    Json out = Json::array();
    for (const StepRecord& s : steps)
        out.push_back({{"step", s.name}, {"duration_ms", s.durationMs}, {"result", s.result}});
    return out;
}

// Counts of a map, largest first, then by key.
template <typename Key>
std::vector<std::pair<Key, size_t>> ByCount(const std::map<Key, size_t>& counts) {
    std::vector<std::pair<Key, size_t>> out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

StepFigures FiguresOf(std::vector<uint64_t> durations) {
    StepFigures f;
    f.count = durations.size();
    if (durations.empty()) return f;
    std::sort(durations.begin(), durations.end());
    f.medianMs = durations[(durations.size() - 1) / 2];
    f.worstMs = durations.back();
    return f;
}

void AddCard(const Json& line, StationSummary& out, std::map<int32_t, size_t>& byCode,
             std::map<std::string, size_t>& byStep, std::map<std::string, std::vector<uint64_t>>& durations,
             std::map<std::string, size_t>& images, std::map<std::string, size_t>& releases,
             std::map<std::string, SlotFigures>& slots) {
    ++out.cards;
    const bool pass = line.value("pass", false);
    SlotFigures& slot = slots[SlotOfLine(line)];
    ++slot.cards;
    if (pass) ++slot.passed;
    if (pass) ++out.passed;
    else ++byCode[line.value("code", 0)];
    bool firstFailure = true;
    for (const Json& step : line.value("steps", Json::array())) {
        if (!step.is_object()) continue;
        const std::string name = step.value("step", std::string("?"));
        durations[name].push_back(step.value("duration_ms", uint64_t{0}));
        if (!pass && firstFailure && step.value("result", 0) != 0) {
            ++byStep[name];
            firstFailure = false;
        }
    }
    const std::string sha = line.value("image_sha256", std::string());
    if (!sha.empty()) ++images[sha];
    ++releases[ReleaseLabel(line)];
}

}  // namespace

void DescribeController(IAccessLib& lib, const ControllerInfo& rec, const FlashPartInfo& part,
                        ControllerRunRecord& out) {
    out.host = platform::HostName();
    out.version = J45X_VERSION;
    out.controller = rec.ucIndex;
    out.bus = rec.ucBus;
    out.device = rec.ucDevice;
    out.function = rec.ucFunction;
    const uint32_t ids = lib.PCI_Read_DWORD(rec.ucBus, rec.ucDevice, rec.ucFunction, 0);
    out.vendorId = ids & 0xFFFF;
    out.deviceId = ids >> 16;
    out.linkGen = rec.ucLinkStatus == 0x11 ? 1 : rec.ucLinkStatus == 0x12 ? 2 : 0;
    DescribeFlash(part, out);
}

void DescribeFlash(const FlashPartInfo& part, ControllerRunRecord& out) {
    if (IsNoPart(part)) return;
    out.flashPart = std::string(part.szVendor) + " " + part.szPart;
    char id[16];
    std::snprintf(id, sizeof id, "%02X %02X %02X", part.aucId[0], part.aucId[1], part.aucId[2]);
    out.flashIdBytes = id;
}

std::string RunModeText(uint8_t ucMode) {
    std::string out;
    auto add = [&out](const char* word) { out += (out.empty() ? "" : "+") + std::string(word); };
    if (ucMode & 0x01) add("update");
    if (ucMode & 0x04) add("check");
    if (ucMode & 0x02) add("loopback");
    return out;
}

Json ReleaseJson(const ReleaseRef& release) {
    if (release.None()) return "none";
    return {{"name", release.name}, {"version", release.version}, {"manifest_sha256", release.manifestSha256}};
}

std::string ReleaseLabel(const Json& line) {
    const auto it = line.find("release");
    if (it == line.end() || !it->is_object()) return "none";
    return it->value("name", std::string("?")) + " " + it->value("version", std::string("?"));
}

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
    if (!r.imageApproval.empty()) j["image_approval"] = r.imageApproval;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

StationSummary SummariseRecord(const std::vector<nlohmann::json>& lines) {
    StationSummary out;
    std::map<int32_t, size_t> byCode;
    std::map<std::string, size_t> byStep, images, releases;
    std::map<std::string, std::vector<uint64_t>> durations;
    std::map<std::string, SlotFigures> slots;
    for (const Json& line : lines) {
        const std::string kind = Text(line, "kind");
        if (kind == "run") ++out.runs;
        else if (kind == "controller") AddCard(line, out, byCode, byStep, durations, images, releases, slots);
    }
    out.bySlot.assign(slots.begin(), slots.end());
    out.failuresByCode = ByCount(byCode);
    out.failuresByStep = ByCount(byStep);
    out.images = ByCount(images);
    out.releases = ByCount(releases);
    for (auto& [name, list] : durations) out.steps.emplace_back(name, FiguresOf(list));
    return out;
}

nlohmann::json SummaryToJson(const StationSummary& s) {
    Json j = {{"runs", s.runs},
              {"cards", s.cards},
              {"passed", s.passed},
              {"pass_rate", s.cards == 0 ? 0.0 : double(s.passed) / double(s.cards)},
              {"skipped_lines", s.skippedLines}};
    j["failures_by_code"] = Json::array();
    for (auto& [code, n] : s.failuresByCode)
        j["failures_by_code"].push_back({{"code", code}, {"text", strErrorText(code)}, {"cards", n}});
    j["failures_by_step"] = Json::array();
    for (auto& [step, n] : s.failuresByStep) j["failures_by_step"].push_back({{"step", step}, {"cards", n}});
    j["steps"] = Json::array();
    for (auto& [step, f] : s.steps)
        j["steps"].push_back({{"step", step}, {"count", f.count}, {"median_ms", f.medianMs}, {"worst_ms", f.worstMs}});
    j["images"] = Json::array();
    for (auto& [sha, n] : s.images) j["images"].push_back({{"sha256", sha}, {"cards", n}});
    j["releases"] = Json::array();
    for (auto& [release, n] : s.releases) j["releases"].push_back({{"release", release}, {"cards", n}});
    j["slots"] = Json::array();
    for (auto& [slot, f] : s.bySlot) j["slots"].push_back({{"slot", slot}, {"cards", f.cards}, {"passed", f.passed}});
    return j;
}

std::string SummaryToText(const StationSummary& s) {
    std::string out;
    char line[256];
    const double rate = s.cards == 0 ? 0.0 : 100.0 * double(s.passed) / double(s.cards);
    std::snprintf(line, sizeof line, "runs %zu, cards %zu, passed %zu (%.1f%%)\n", s.runs, s.cards, s.passed, rate);
    out += line;
    if (s.skippedLines != 0) {
        std::snprintf(line, sizeof line, "skipped %zu torn or unreadable line(s)\n", s.skippedLines);
        out += line;
    }
    out += "failures by code:\n";
    if (s.failuresByCode.empty()) out += "  none\n";
    for (auto& [code, n] : s.failuresByCode) {
        std::snprintf(line, sizeof line, "  %d (%s): %zu\n", code, strErrorText(code), n);
        out += line;
    }
    out += "failures by step:\n";
    if (s.failuresByStep.empty()) out += "  none\n";
    for (auto& [step, n] : s.failuresByStep) {
        std::snprintf(line, sizeof line, "  %s: %zu\n", step.c_str(), n);
        out += line;
    }
    out += "step durations (median / worst ms):\n";
    for (auto& [step, f] : s.steps) {
        std::snprintf(line, sizeof line, "  %s: %llu / %llu (%zu)\n", step.c_str(),
                      static_cast<unsigned long long>(f.medianMs), static_cast<unsigned long long>(f.worstMs),
                      f.count);
        out += line;
    }
    out += "images:\n";
    if (s.images.empty()) out += "  none\n";
    for (auto& [sha, n] : s.images) {
        std::snprintf(line, sizeof line, "  %s: %zu card(s)\n", sha.c_str(), n);
        out += line;
    }
    out += "releases:\n";
    if (s.releases.empty()) out += "  none\n";
    for (auto& [release, n] : s.releases) {
        std::snprintf(line, sizeof line, "  %s: %zu card(s)\n", release.c_str(), n);
        out += line;
    }
    out += "cards by slot:\n";
    if (s.bySlot.empty()) out += "  none\n";
    for (auto& [slot, f] : s.bySlot) {
        std::snprintf(line, sizeof line, "  %s: %zu card(s), %zu passed, %zu failed\n", slot.c_str(), f.cards,
                      f.passed, f.cards - f.passed);
        out += line;
    }
    return out;
}

std::vector<nlohmann::json> SerialHistory(const std::vector<nlohmann::json>& lines, const std::string& serial,
                                          const std::string& stationId) {
    std::vector<Json> out;
    for (const Json& line : lines)
        if (Text(line, "kind") == "controller" && Text(line, "serial") == serial &&
            Text(line, "station_id") == stationId)
            out.push_back(line);
    return out;
}

std::optional<std::string> LastPass(const std::vector<nlohmann::json>& lines, const std::string& serial,
                                    const std::string& stationId) {
    std::optional<std::string> when;
    for (const Json& line : SerialHistory(lines, serial, stationId))
        if (line.contains("pass") && line["pass"] == true) when = Text(line, "ended");
    return when;
}

std::string SerialHistoryToText(const std::string& serial, const std::vector<nlohmann::json>& history) {
    std::string out = "serial " + serial + ": " + std::to_string(history.size()) + " record(s)\n";
    for (const Json& line : history) {
        const int32_t code = int32_t(Number(line, "code"));
        out += Text(line, "started") + "  run " + Text(line, "run_id") + "  slot " + SlotOfLine(line) + "  J45X " +
               std::to_string(Number(line, "controller")) + "  " + Text(line, "mode") + "  " +
               (line.contains("pass") && line["pass"] == true ? std::string("PASS")
                                          : "FAIL " + std::to_string(code) + " (" + strErrorText(code) + ")") +
               "\n";
        const Json steps = line.contains("steps") && line["steps"].is_array() ? line["steps"] : Json::array();
        for (const Json& step : steps) {
            if (!step.is_object()) continue;
            out += "    " + Text(step, "step") + ": " +
                   std::to_string(Number(step, "duration_ms")) + " ms, result " +
                   std::to_string(Number(step, "result")) + "\n";
        }
    }
    return out;
}

}  // namespace j45x
