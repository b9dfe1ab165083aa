// The tool configuration file "ZELJ45XMPTool.json" beside the program: the
// site's settings that are not operator options (the supported-controller ID
// table, the unlock password's hash). The 41-line settings file is separate.
#pragma once

#include <string>
#include <vector>

#include "hw/SupportedIds.h"

namespace j45x {

inline constexpr char kToolConfigName[] = "ZELJ45XMPTool.json";

struct ToolConfig {
    std::vector<SupportedId> supportedIds = ShippedSupportedIds();
    std::string strPasswordHash;  // crypto_pwhash_str of the upper-cased password; empty: no unlock
};

// Reads the file. On any problem (missing, not JSON, a malformed ID entry)
// writes an error event naming the file and the field, returns false and
// leaves the shipped ID table and no password in out.
bool LoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError);

}  // namespace j45x
