// vfio bind|unbind: hands supported cards to vfio-pci and back, so that they
// can be reached under kernel lockdown. Only on request: no other command
// changes a card's driver.
#include <algorithm>
#include <iostream>
#include <memory>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "pcihw/VfioBinding.h"
#include "platform/Privileges.h"
#include "platform/StationLock.h"

namespace j45x::ctl {

namespace {

constexpr const char* kSysfs = "/sys";

int RunVfio(const CommonOptions& options, bool bBind, const std::string& controllerText) {
    if (!options.strSimulate.empty()) {
        std::cerr << "vfio works on the machine's own cards; a simulated station has no driver to change\n";
        return kExitCommandLine;
    }
    int controller = 0;
    ParseControllerChoice(controllerText, true, controller);  // checked by the option
    std::string error;
    const ToolConfig config = ToolConfigFor(options, error);
    if (!error.empty()) std::cerr << error << "\n";
    if (std::string missing = platform::MissingHardwarePrivileges(); !missing.empty()) {
        std::cerr << missing << "\n";
        return kExitNoPrivilege;
    }
    // No program drives the cards while their driver changes.
    platform::StationLock lock;
    std::string holder;
    if (!lock.Acquire(platform::HardwareLockPath(), "j45xctl", options.bWait, holder)) {
        std::cerr << "The station is in use by " << holder << "; nothing was done (--wait waits for it)\n";
        return kExitStationBusy;
    }
    pcihw::IKernel& kernel = pcihw::SystemKernel();
    const std::vector<std::string> cards = pcihw::SupportedFunctionNames(kernel, kSysfs, config.supportedIds);
    std::vector<std::string> chosen = cards;
    if (controller >= 0) {
        if (static_cast<size_t>(controller) >= cards.size()) {
            std::cerr << "No controller " << controller << " (" << cards.size() << " supported cards found)\n";
            return ExitStatusOf(ERR_INVALID_PARAMETER);
        }
        chosen = {cards[static_cast<size_t>(controller)]};
    }
    if (chosen.empty()) {
        std::cerr << "J45X SATA/PATA Controller is not ready\n";
        return ExitStatusOf(ERR_ENTITY_NOT_FOUND);
    }
    int status = 0;
    for (const std::string& name : chosen) {
        const pcihw::BindOutcome outcome =
            bBind ? pcihw::BindToVfio(kernel, kSysfs, name, cards) : pcihw::UnbindFromVfio(kernel, kSysfs, name);
        (outcome.bOk ? std::cout : std::cerr) << outcome.strText << "\n";
        if (!outcome.bOk) status = ExitStatusOf(ERR_IO);
    }
    return status;
}

}  // namespace

void AddVfioCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    auto controller = std::make_shared<std::string>();
    auto* vfio = app.add_subcommand("vfio", "Bind the supported cards to vfio-pci, or give them back to their driver "
                                            "(for kernel lockdown; README, \"Station PCs\")");
    vfio->require_subcommand(1);
    for (bool bBind : {true, false}) {
        auto* sub = vfio->add_subcommand(bBind ? "bind" : "unbind",
                                         bBind ? "Bind cards to vfio-pci (driver_override, then a new probe)"
                                               : "Give cards back to the driver that matches them");
        AddControllerOption(*sub, *controller, true)->required();
        sub->callback([&options, &exitStatus, controller, bBind] {
            exitStatus = RunVfio(options, bBind, *controller);
        });
    }
}

}  // namespace j45x::ctl
