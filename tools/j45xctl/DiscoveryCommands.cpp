// list: the controllers found; reg: one register of one controller.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "Commands.h"
#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "spi/SpiCtl.h"

namespace j45x::ctl {

namespace {

// "  status 0xNN (protected)": the flash's status register as the part reports it.
std::string FlashStatus(Session& session, const ControllerInfo& c) {
    if (c.szFlashPart[0] == 0) return "";
    uint8_t status = 0xFF;
    if (session.Spi().ReadStatus(c, &status) != 0) return "  status unreadable";
    char text[48];
    std::snprintf(text, sizeof text, "  status 0x%02X (%s)", status,
                  (status & kStatusProtectAll) == kStatusProtectAll ? "protected"
                  : (status & kStatusProtectAll) == 0               ? "unprotected"
                                                                    : "partly protected");
    return text;
}

int RunList(const CommonOptions& options, bool bNoFlash, bool bVerbose) {
    Session session;
    if (int rc = session.Open(options)) return rc;
    if (int rc = session.Scan(bNoFlash ? 0 : 1)) return rc;
    CUtility& util = session.Util();
    for (uint8_t i = 0; i < util.m_ucControllerCount; ++i) {
        const ControllerInfo& c = util.m_aController[i];
        std::string status = bVerbose && !bNoFlash ? FlashStatus(session, c) : "";
        std::printf("%u  %02X:%02X.%u  Gen %s  %s %s%s\n", c.ucIndex, c.ucBus, c.ucDevice, c.ucFunction,
                    LinkGeneration(c.ucLinkStatus), c.szFlashVendor[0] ? c.szFlashVendor : "-",
                    c.szFlashPart[0] ? c.szFlashPart : "-", status.c_str());
    }
    return session.Close(0);
}

int RunReg(const CommonOptions& options, const std::string& controllerText, uint32_t address, int count) {
    int controller = 0;
    ParseControllerChoice(controllerText, false, controller);  // checked by the option
    Session session;
    if (int rc = session.Open(options)) return rc;
    if (int rc = session.Scan(0)) return rc;
    if (controller >= session.Util().m_ucControllerCount) {
        std::cerr << "No controller " << controller << "\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    uint8_t bytes[4] = {};
    int32_t rc = session.Ops().ReadRegister(session.Util().m_aController[controller], static_cast<uint16_t>(address),
                                            bytes, static_cast<uint8_t>(count));
    if (rc != 0) {
        std::cerr << "Register read failed: " << CodeText(rc) << " (" << rc << ")\n";
        return ExitStatusOf(rc);
    }
    uint32_t value = LoadLe(bytes, static_cast<uint32_t>(count));
    std::printf("%04X: %0*X\n", address, count * 2, value);
    return session.Close(0);
}

}  // namespace

void AddDiscoveryCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    // Option storage lives as long as the callbacks that read it.
    struct Args {
        bool bNoFlash = false;
        bool bVerbose = false;
        std::string controller = "0";
        uint32_t address = 0;
        int count = 2;
    };
    auto args = std::make_shared<Args>();

    auto* list = app.add_subcommand("list", "List the J45x controllers: number, location, link generation, flash");
    list->add_flag("--no-flash", args->bNoFlash, "Do not identify the flash parts (controllers without one are listed)");
    list->add_flag("-v,--verbose", args->bVerbose,
                   "Also show each flash's status register (0x1C: every block protected)");
    list->callback([&options, &exitStatus, args] { exitStatus = RunList(options, args->bNoFlash, args->bVerbose); });

    auto* reg = app.add_subcommand("reg", "Read one register (0x000-0xFFF) of one controller");
    reg->add_option("address", args->address, "Register address, e.g. 0x0A02")->required()->check(CLI::Range(0, 0xFFF));
    AddControllerOption(*reg, args->controller, false);
    reg->add_option("-n,--bytes", args->count, "Bytes to read: 1, 2 or 4")->check(CLI::IsMember({1, 2, 4}));
    reg->callback([&options, &exitStatus, args] {
        exitStatus = RunReg(options, args->controller, args->address, args->count);
    });
}

}  // namespace j45x::ctl
