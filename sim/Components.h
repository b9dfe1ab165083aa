// The device models a controller of the station file can carry. Each reads
// its own object of the controller's entry and attaches its device; a model
// that finds no object of its own attaches its default (or nothing).
#pragma once

#include <string>

#include "base/JsonFields.h"
#include "platform/Clock.h"

namespace j45x::sim {

class SimFunction;
class SimStation;

struct BuildContext {
    IClock& clock;
    std::string stationDir;   // relative file names in the station file start here
    std::string stateFolder;  // where device state is kept between runs; empty: not kept
};

// "flash": the SPI interface at config 0xF0/0xF4 and the SPI NOR flash behind it.
void AttachSpiFlash(SimFunction& controller, const Json& entry, const std::string& where, const BuildContext& ctx);
// "loopback": the SATA port registers and the loopback engine.
void AttachLoopback(SimFunction& controller, const Json& entry, const std::string& where, const BuildContext& ctx);

}  // namespace j45x::sim
