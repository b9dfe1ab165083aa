// What a run is asked to do, as the run control and its workers read it: the
// operations of the run and the dialog's command-line flags.
#pragma once

#include <cstdint>

#include "run/Serials.h"

namespace j45x {

// Operations of a run (ucMode). MODE_UPDATE and MODE_CHECK never occur together.
inline constexpr uint8_t MODE_UPDATE = 0x01;
inline constexpr uint8_t MODE_LOOPBACK = 0x02;
inline constexpr uint8_t MODE_CHECK = 0x04;

// The dialog's command-line flags that a run obeys.
struct RunOptions {
    bool bAutoMode = false;       // the program ends when the run is over
    bool bSaveResultLog = false;  // Result.log is written
    bool bCmdLineGiven = false;   // a command-line run: 500 ms before the end
    CardSerials aSerial{};        // each controller's serial; none while serials are off
    LeftOutSerials leftOutSerials{};  // serials given for cards discovery left out
};

}  // namespace j45x
