#include "run/AuditRecord.h"

#include "platform/Host.h"
#include "platform/Uuid.h"
#include "record/RecordFile.h"

namespace j45x {

std::string AuditLine(const ToolConfig& config, const std::string& program, const std::string& event,
                      const nlohmann::json& details) {
    nlohmann::ordered_json j = {{"kind", "audit"},
                                {"record_id", platform::NewUuidV4()},
                                {"time", platform::UtcNowIso8601()},
                                {"event", event},
                                {"operator", platform::OperatorName()},
                                {"station_id", StationIdOf(config)},
                                {"host", platform::HostName()},
                                {"program", program}};
    // An event's own field never takes the place of one of who, when, where
    // and what: a field of the same name is left out.
    for (auto it = details.begin(); it != details.end(); ++it)
        if (!j.contains(it.key())) j[it.key()] = it.value();
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool AppendAudit(const ToolConfig& config, const std::string& programDir, const std::string& program,
                 const std::string& event, const nlohmann::json& details) {
    return AppendRecordLine(AuditRecordPathOf(config, programDir), AuditLine(config, program, event, details));
}

}  // namespace j45x
