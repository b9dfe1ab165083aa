// list: the controllers found; reg: one register of one controller, read or
// written.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "CtlCommands.h"
#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "base/PciLocation.h"
#include "pcihw/PciHardware.h"
#include "spi/SpiCtl.h"

namespace j45x::ctl {

namespace {

// Every function that answers at offset 0, with its IDs and whether the ID
// table claims it: how a site engineer finds the IDs of a new card.
int RunListAllFunctions(Session& session) {
    const std::vector<SupportedId>& table = session.Config().supportedIds;
    // Walks the whole bus, device and function space, 256 * 32 * 8 = 65536 reads of offset 0. Each
    // function number is probed on its own, so a card is still listed when its function 0 does not
    // answer.
    for (uint32_t bus = 0; bus < 256; ++bus)
        for (uint32_t dev = 0; dev < 32; ++dev)
            for (uint32_t fn = 0; fn < 8; ++fn) {
                // One read brings both IDs, the vendor in the low half and the device in the high
                // half: 0x56781234 prints as 1234:5678.
                const uint32_t id = session.Lib().PCI_Read_DWORD(bus, dev, fn, 0);
                // A vendor ID of all ones is what a PCI read returns when no function answers, so
                // such slots are skipped.
                if ((id & 0xFFFF) == 0xFFFF) continue;
                // The whole 32-bit word is compared, so an entry that agrees in only one of the
                // two halves does not claim the function.
                const bool claimed = std::any_of(table.begin(), table.end(),
                                                 [id](const SupportedId& e) { return e.MatchWord() == id; });
                std::printf("%s  %04X:%04X  %s\n", LocationText(bus, dev, fn).c_str(), id & 0xFFFF, id >> 16,
                            claimed ? "in the ID table" : "-");
            }
    // The access library reaches PCI segment 0 only; the hardware backend
    // still names what it saw elsewhere.
    if (const auto* hw = dynamic_cast<const pcihw::PciHardware*>(&session.Lib()))
        for (const pcihw::PciFunction& f : hw->Functions())
            if (f.dwDomain != 0)
                std::printf("%04X:%s  %04X:%04X  not reachable (PCI segment %u)\n", f.dwDomain,
                            LocationText(f.ucBus, f.ucDevice, f.ucFunction).c_str(), f.wVendorId, f.wDeviceId,
                            f.dwDomain);
    return session.Close(0);
}

// "  status 0xNN (protected)": the flash's status register as the part reports it.
std::string FlashStatus(Session& session, const ControllerInfo& c) {
    // No part name means no identified flash to ask, so nothing is added to the line.
    if (c.szFlashPart[0] == 0) return "";
    uint8_t status = 0xFF;
    // A failed status read becomes text on this controller's line instead of an error, so the
    // listing goes on and the exit status is unaffected.
    if (session.Spi().ReadStatus(c, &status) != 0) return "  status unreadable";
    char text[48];
    // Both ends are tested before the middle case: all mask bits set, none set, then anything
    // between. With the 0x1C that the --verbose help gives, 0x1C is protected, 0x00 unprotected
    // and 0x04 partly protected.
    std::snprintf(text, sizeof text, "  status 0x%02X (%s)", status,
                  (status & kStatusProtectAll) == kStatusProtectAll ? "protected"
                  : (status & kStatusProtectAll) == 0               ? "unprotected"
                                                                    : "partly protected");
    return text;
}

// Returns the exit status of the list subcommand. The all-functions listing branches off before
// the controller scan, so it also works where the scan would find nothing or fail.
int RunList(const CommonOptions& options, bool bNoFlash, bool bVerbose, bool bAllFunctions) {
    Session session;
    if (int rc = session.Open(options)) return rc;
    if (bAllFunctions) return RunListAllFunctions(session);
    // Identifying a flash part means writing the SPI command register.
    if (session.ReadOnly() && !bNoFlash) {
        std::cerr << "Read-only mode: flash parts are not identified\n";
        // Changing the flag itself also turns off the status column below, which would need the
        // SPI interface as well.
        bNoFlash = true;
    }
    if (int rc = session.Scan(bNoFlash ? 0 : 1)) return rc;
    CUtility& util = session.Util();
    for (uint8_t i = 0; i < util.m_ucControllerCount; ++i) {
        const ControllerInfo& c = util.m_aController[i];
        std::string status = bVerbose && !bNoFlash ? FlashStatus(session, c) : "";
        std::printf("%u  %s  Gen %s  %s %s%s\n", c.ucIndex, LocationText(c.ucBus, c.ucDevice, c.ucFunction).c_str(),
                    LinkGeneration(c.ucLinkStatus), c.szFlashVendor[0] ? c.szFlashVendor : "-",
                    c.szFlashPart[0] ? c.szFlashPart : "-", status.c_str());
    }
    return session.Close(0);
}

// The value is written as the register access writes: byte by byte below
// 0x100, one transfer of the given width above; then read back, so that a
// write the kernel or the card dropped is never reported written.
int WriteReg(Session& session, const ControllerInfo& c, uint32_t address, int count, uint32_t value) {
    // The value is laid out low byte first, whatever the host's byte order: 0x1234 with a count of
    // 2 becomes 34 12, and the rest of the array stays zero.
    uint8_t bytes[4] = {};
    StoreLe(bytes, value, static_cast<uint32_t>(count));
    // Neither narrowing loses anything, because the option checks limit the address to 0xFFF and
    // the count to 1, 2 or 4.
    const auto wAddr = static_cast<uint16_t>(address);
    const auto ucCount = static_cast<uint8_t>(count);
    uint8_t back[4] = {};
    const int32_t rc = session.Ops().WriteRegisterVerified(c, wAddr, bytes, ucCount, back);
    // A mismatch is kept apart from other failures because here there is a read-back value to
    // show. Both values are padded to two hex digits per byte.
    if (rc == ERR_DATA_NOT_MATCH) {
        std::fprintf(stderr, "%04X: wrote %0*X, reads back %0*X: the value did not stick\n", address, count * 2,
                     value, count * 2, LoadLe(back, static_cast<uint32_t>(count)));
        return ExitStatusOf(rc);
    }
    if (rc != 0) {
        std::cerr << "Register write failed: " << session.FailureText(rc) << "; nothing is reported written\n";
        return ExitStatusOf(rc);
    }
    std::printf("%04X: %0*X written\n", address, count * 2, value);
    return session.Close(0);
}

int RunReg(const CommonOptions& options, const std::string& controllerText, uint32_t address, int count,
           const std::optional<uint32_t>& write) {
    int controller = 0;
    // The false argument matches the one given to AddControllerOption for this subcommand.
    ParseControllerChoice(controllerText, false, controller);  // checked by the option
    Session session;
    if (int rc = session.Open(options)) return rc;
    // The test is whether a value was given, not whether it is nonzero, so --write 0 is a write
    // too. The refusal comes before the scan and any register access.
    if (write)
        if (int rc = session.RefuseWhenReadOnly("reg --write")) return rc;
    if (int rc = session.Scan(0)) return rc;
    // The number can be checked only now, since the scan sets the count. Numbers start at 0: with
    // two controllers, 0 and 1 are accepted and 2 is refused.
    if (controller >= session.Util().m_ucControllerCount) {
        std::cerr << "No controller " << controller << "\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    if (write) return WriteReg(session, session.Util().m_aController[controller], address, count, *write);
    uint8_t bytes[4] = {};
    int32_t rc = session.Ops().ReadRegister(session.Util().m_aController[controller], static_cast<uint16_t>(address),
                                            bytes, static_cast<uint8_t>(count));
    if (rc != 0) {
        std::cerr << "Register read failed: " << session.FailureText(rc) << "\n";
        return ExitStatusOf(rc);
    }
    // Inverse of the layout used for writing: bytes 34 12 read at 0x0A02 print as "0A02: 1234".
    uint32_t value = LoadLe(bytes, static_cast<uint32_t>(count));
    std::printf("%04X: %0*X\n", address, count * 2, value);
    return session.Close(0);
}

}  // namespace

// The callbacks run while the program parses its command line, after this function has returned.
// They hold options and exitStatus by reference, so the caller must keep both alive until parsing
// ends.
void AddDiscoveryCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    // Option storage lives as long as the callbacks that read it.
    struct Args {
        bool bNoFlash = false;
        bool bVerbose = false;
        bool bAllFunctions = false;
        std::string controller = "0";
        uint32_t address = 0;
        int count = 2;
        // Empty means read; a plain integer could not tell a missing --write from --write 0.
        std::optional<uint32_t> write;
    };
    // Both callbacks hold a copy of this pointer, while the parser writes through references to
    // the fields.
    auto args = std::make_shared<Args>();

    auto* list = app.add_subcommand("list", "List the J45x controllers: number, location, link generation, flash");
    list->add_flag("--no-flash", args->bNoFlash, "Do not identify the flash parts (controllers without one are listed)");
    list->add_flag("-v,--verbose", args->bVerbose,
                   "Also show each flash's status register (0x1C: every block protected)");
    list->add_flag("--all-functions", args->bAllFunctions,
                   "List every PCI function instead: location, vendor:device IDs, whether the ID table claims it");
    list->callback([&options, &exitStatus, args] {
        exitStatus = RunList(options, args->bNoFlash, args->bVerbose, args->bAllFunctions);
    });

    auto* reg = app.add_subcommand("reg", "Read or write one register (0x000-0xFFF) of one controller");
    reg->add_option("address", args->address, "Register address, e.g. 0x0A02")->required()->check(CLI::Range(0, 0xFFF));
    AddControllerOption(*reg, args->controller, false);
    reg->add_option("-n,--bytes", args->count, "Bytes to read: 1, 2 or 4")->check(NumberGiven())->check(CLI::IsMember({1, 2, 4}));
    reg->add_option("--write", args->write, "Write this value (as wide as --bytes) instead of reading")
        ->check(CLI::Range(uint32_t(0), uint32_t(0xFFFFFFFF)));
    reg->callback([&options, &exitStatus, args] {
        // This depends on two options that may come in either order, so it is checked after
        // parsing. With one byte, 0xFF >> 8 is 0 and passes, while 0x123 >> 8 is 1 and is refused.
        // Four bytes hold any value, and shifting a 32-bit value by 32 would be undefined, hence
        // the count test first.
        if (args->write && args->count < 4 && *args->write >> (8 * args->count) != 0) {
            std::cerr << "--write: the value is wider than " << args->count << " bytes\n";
            exitStatus = 2;
            return;
        }
        exitStatus = RunReg(options, args->controller, args->address, args->count, args->write);
    });
}

}  // namespace j45x::ctl
