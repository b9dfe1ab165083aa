// The SPI command engine over the controller's SPI interface registers
// (configuration offsets 0xF0 data, 0xF4 control and status).
#pragma once

#include <cstdint>

#include "hw/AccessLib.h"
#include "platform/Clock.h"

namespace j45x {

struct ControllerInfo;
struct FlashPartInfo;

class CSPICtl {
public:
    CSPICtl(IAccessLib& lib, IClock& clock) : m_lib(lib), m_clock(clock) {}
    CSPICtl(const CSPICtl&) = delete;
    CSPICtl& operator=(const CSPICtl&) = delete;

    IAccessLib& Lib() { return m_lib; }
    IClock& Clock() { return m_clock; }

private:
    IAccessLib& m_lib;
    IClock& m_clock;
};

}  // namespace j45x
