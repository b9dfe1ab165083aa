// The audit record "audit.jsonl": who unlocked the dialog (or failed to),
// saved settings, set the unlock password, installed a release, or had a
// release or a write refused. One JSON object per line, appended under the
// run record's rules (one whole line per write, synced, a torn tail cut by
// the next writer). Never a password, a hash or a key.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "settings/ToolConfig.h"

namespace j45x {

// The events, as the record names them.
inline constexpr char kAuditUnlock[] = "unlock";
inline constexpr char kAuditUnlockFailed[] = "unlock failed";
inline constexpr char kAuditSettingsSaved[] = "settings saved";
inline constexpr char kAuditPasswordSet[] = "unlock password set";
inline constexpr char kAuditReleaseInstalled[] = "release installed";
inline constexpr char kAuditReleaseRefused[] = "release refused";
inline constexpr char kAuditReleaseDowngraded[] = "release downgraded";

// One line: a record id of its own (a UUID, as the run record's lines have),
// time (UTC), event, operator, station, host, program, then the event's own
// fields; an event's field named as one of those before it is left out.
std::string AuditLine(const ToolConfig& config, const std::string& program, const std::string& event,
                      const nlohmann::json& details);

// Appends the line; false when the record could not be written (the caller
// says so, and goes on: an audit line lost is reported, not fatal).
bool AppendAudit(const ToolConfig& config, const std::string& programDir, const std::string& program,
                 const std::string& event, const nlohmann::json& details = nlohmann::json::object());

}  // namespace j45x
