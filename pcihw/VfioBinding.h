// Binding supported cards to vfio-pci and back, on an engineer's request
// only: the programs never change a card's driver by themselves.
//
// bind:   driver_override = "vfio-pci", unbind from the current driver,
//         drivers_probe. Refused before anything changes when vfio-pci is
//         not loaded, the card has no IOMMU group, or its group holds a
//         function that is neither a bridge nor a supported card.
// unbind: driver_override cleared, unbind from vfio-pci, drivers_probe: the
//         kernel gives the card the driver that matches it, the one it had.
#pragma once

#include <string>
#include <vector>

#include "hw/SupportedIds.h"
#include "pcihw/Kernel.h"

namespace j45x::pcihw {

// The supported functions of PCI segment 0 by sysfs name ("0000:02:00.0"),
// numbered as discovery numbers controllers: in ID-table order, then by
// bus, device and function.
std::vector<std::string> SupportedFunctionNames(IKernel& kernel, const std::string& sysfsRoot,
                                                const std::vector<SupportedId>& ids);

struct BindOutcome {
    bool bOk = false;
    std::string strText;  // one line for the operator, naming the card
};

BindOutcome BindToVfio(IKernel& kernel, const std::string& sysfsRoot, const std::string& name,
                       const std::vector<std::string>& supported);
BindOutcome UnbindFromVfio(IKernel& kernel, const std::string& sysfsRoot, const std::string& name);

}  // namespace j45x::pcihw
