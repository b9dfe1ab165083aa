// The device models a controller of the station file can carry. Each reads
// its own object of the controller's entry and attaches its device; a model
// that finds no object of its own attaches its default (or nothing).
#pragma once

#include <string>
#include <vector>

#include "base/JsonFields.h"
#include "platform/Clock.h"
#include "platform/WriteRule.h"

namespace j45x::sim {

class SimFunction;
class SimStation;

struct BuildContext {
    IClock& clock;
    std::string stationDir;   // relative file names in the station file start here
    std::string stateFolder;  // where device state is kept between runs; empty: not kept
    // Files no state file may be: the station file, its images, its
    // statistics file, the program's own files.
    const platform::ProtectedFiles& protect;
    // The state files claimed so far, with the field of each.
    std::vector<std::pair<std::string, std::string>>& stateFiles;
};

// Claims path as the state file of the field: refused (JsonFieldError on
// field) when another device of the station already keeps its state there or
// the write rule refuses it. Creates the state folder.
void ClaimStateFile(const BuildContext& ctx, const std::string& path, const std::string& field);

// "flash": the SPI interface at config 0xF0/0xF4 and the SPI NOR flash behind it.
void AttachSpiFlash(SimFunction& controller, const Json& entry, const std::string& where, const BuildContext& ctx);
// "loopback": the SATA port registers and the loopback engine.
void AttachLoopback(SimFunction& controller, const Json& entry, const std::string& where, const BuildContext& ctx);

}  // namespace j45x::sim
