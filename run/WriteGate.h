// The one gate every write of firmware passes: a run with an update, Generate
// and `j45xctl update`. The base file (or the image written as it is) is read
// once into memory; that buffer is checked against the tool configuration's
// approved images and, with require_release on, against the installed
// releases; the configured image is built from that same buffer, checked
// against the release's own, and is what goes to Config_NewRom.rom, to the
// cards and into the record (its SHA-256). No file is read again between the
// check and the write. A release's refusal is written to the audit record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/Release.h"
#include "settings/Ini.h"
#include "settings/ToolConfig.h"

namespace j45x {

// Who asks, for the audit line and the refusal's end.
struct GateRequest {
    const ToolConfig& config;
    std::string programDir;
    std::string program;      // "ZELJ45xMPTool", "j45xctl"
    std::string action;       // "run", "generate", "update"
    std::string consequence;  // what was not done: "nothing was written to any controller"
};

// What passed: the bytes to write, as the record names them.
struct GatedImage {
    std::vector<uint8_t> bytes;
    std::string sha256;    // of bytes
    std::string approval;  // of the base file (or the image): "approved", "no list"
    ReleaseRef release;    // none without require_release
    std::string path;      // Config_NewRom.rom, or the image as given
};

// A build from the base file the settings name (the settings path rules),
// written to Config_NewRom.rom in outDir. True with the image; false with the
// refusal in refusal, or with refusal empty when the builder has already said
// why (a base file that cannot be read or names the output, a full table, an
// option without a controller, an output that cannot be written). approval
// says what the base file's approval came to either way.
bool PassBuildGate(const GateRequest& gate, const CIni& settings, CUtility& util, IMessageSink& messages,
                   const std::string& outDir, GatedImage& out, std::string& approval, std::string& refusal);

// An image written as it is, its bytes read once by the caller: on the
// approved list, and with require_release on the configured image of a
// verified release. True with the image; false with the refusal.
bool PassImageGate(const GateRequest& gate, const std::string& imagePath, std::vector<uint8_t> bytes, GatedImage& out,
                   std::string& refusal);

}  // namespace j45x
