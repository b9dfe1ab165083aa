#include "image/ConfigRom.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/Log.h"
#include "base/MessageSink.h"
#include "image/ImageFile.h"
#include "image/ImageTable.h"
#include "platform/Paths.h"
#include "settings/Ini.h"

namespace j45x {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteRom = "CZELJ45FWUpdateDlg::bWriteConfigRomFile";

constexpr uint16_t kSubsysVendorAddr = 0x002C;
constexpr uint16_t kSubsysIdAddr = 0x002E;
constexpr uint16_t kClassCodeAddr = 0x000A;
constexpr uint16_t kClassAhci = 0x0106;
constexpr uint16_t kClassRaid = 0x0104;
constexpr uint16_t kLedAddr = 0x0A02;
constexpr uint16_t kLedTwoBit = 1u << 3;
constexpr uint16_t kSscAddr = 0x0A10;
constexpr uint16_t kSpeedPort0Addr = 0x0CC4;
constexpr uint16_t kSpeedPort1Addr = 0x0DC4;
constexpr uint16_t kDrivingPort0Addr = 0x0CA4;
constexpr uint16_t kDrivingPort1Addr = 0x0DA4;
constexpr uint16_t kRemovableMaskAddr = 0x0E5C;
constexpr uint16_t kRemovableAddr = 0x00FE;

constexpr char kLedNeedsController[] = "2LED Option need to insert J45x Controller\r\n";
constexpr char kSscNeedsController[] = " SATA SSC Option need to insert J45x Controller\r\n";
constexpr char kDrivingNeedsController[] = "SATA Driving Option need to insert J45x Controller\r\n";
constexpr char kRemovableNeedsController[] = " disable removable port Option need to insert J45x Controller\r\n";

// Readers of the record take exactly 1 as "on".
bool bOn(uint8_t flag) { return flag == 1; }

bool bAnyOption(const CIni& ini, const CUtility& util) {
    const uint8_t flags[] = {ini.subsys_enable,           ini.two_led_enable,          ini.satassc_enable,
                             ini.sataspeed_enable,        ini.sataspeed1_enable,       ini.satadriving_enable,
                             ini.disable_removable_port0, ini.disable_removable_port1, ini.subclassEnable,
                             util.m_bUserRegEnable};
    return std::any_of(std::begin(flags), std::end(flags), bOn);
}

bool bControllerPresent(const CUtility& util, IMessageSink& messages, const char* pszMessage) {
    if (util.m_ucControllerCount != 0) return true;
    messages.ShowMessage(pszMessage);
    return false;
}

uint16_t wHex16(const char (&field)[kIniTextField]) { return static_cast<uint16_t>(iHexStrToInt(strIniText(field))); }

uint16_t wSpeedWord(uint8_t ucSelection) {
    if (ucSelection == 2) return 0xC080;
    if (ucSelection == 1) return 0xA080;
    return 0x9080;
}

// An empty driving text keeps the controller's present byte.
uint8_t ucDrivingByte(const char (&field)[kIniTextField], uint8_t ucCurrent) {
    std::string text = strIniText(field);
    return text.empty() ? ucCurrent : static_cast<uint8_t>(iHexStrToInt(text));
}

using DrivingText = const char (&)[kIniTextField];

void vAppendDriving(ConfigEntryList& out, uint16_t wAddr, DrivingText pszGen1, DrivingText pszGen2,
                    DrivingText pszGen3, const uint8_t (&abCurrent)[4]) {
    uint8_t g1 = ucDrivingByte(pszGen1, abCurrent[0]);
    uint8_t g2 = ucDrivingByte(pszGen2, abCurrent[1]);
    uint8_t g3 = ucDrivingByte(pszGen3, abCurrent[2]);
    out.vAppend(wAddr, static_cast<uint16_t>(g2 << 8 | g1));
    out.vAppend(static_cast<uint16_t>(wAddr + 2), static_cast<uint16_t>(abCurrent[3] << 8 | g3));
}

void vAppendBracketed(ConfigEntryList& out, uint16_t wAddr, uint16_t wValue, bool bBackDoor) {
    if (bBackDoor) out.vAppend(kBackDoorAddr, kBackDoorOpen);
    out.vAppend(wAddr, wValue);
    if (bBackDoor) out.vAppend(kBackDoorAddr, kBackDoorClose);
}

// The options that take the controller's present registers as their start.
bool bAppendControllerOptions(const CIni& ini, const CUtility& util, IMessageSink& messages,
                              ConfigEntryList& out) {
    const ControllerInfo& c = util.m_aController[0];
    if (bOn(ini.two_led_enable)) {
        if (!bControllerPresent(util, messages, kLedNeedsController)) return false;
        out.vAppend(kLedAddr, static_cast<uint16_t>(c.wReg0A02 | kLedTwoBit));
    }
    if (bOn(ini.satassc_enable)) {
        if (!bControllerPresent(util, messages, kSscNeedsController)) return false;
        uint16_t v = static_cast<uint16_t>((c.wReg0A10 & ~(1u << 4)) | (1u << 2) | (1u << 3));
        out.vAppend(kSscAddr, v);
        out.vAppend(kSscAddr, static_cast<uint16_t>(v | 1u));
    }
    return true;
}

bool bAppendDrivingOptions(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out) {
    if (!bOn(ini.satadriving_enable)) return true;
    if (!bControllerPresent(util, messages, kDrivingNeedsController)) return false;
    const ControllerInfo& c = util.m_aController[0];
    if (bOn(ini.satadriving_port0_enable))
        vAppendDriving(out, kDrivingPort0Addr, ini.satadriving_gen1_port0, ini.satadriving_gen2_port0,
                       ini.satadriving_gen3_port0, c.abReg0CA4);
    if (bOn(ini.satadriving_port1_enable))
        vAppendDriving(out, kDrivingPort1Addr, ini.satadriving_gen1_port1, ini.satadriving_gen2_port1,
                       ini.satadriving_gen3_port1, c.abReg0DA4);
    return true;
}

bool bAppendRemovableOption(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out) {
    bool port0 = bOn(ini.disable_removable_port0), port1 = bOn(ini.disable_removable_port1);
    if (!port0 && !port1) return true;
    if (!bControllerPresent(util, messages, kRemovableNeedsController)) return false;
    const ControllerInfo& c = util.m_aController[0];
    out.vAppend(kRemovableMaskAddr, static_cast<uint16_t>(c.wReg0E5C & ~(1u << 5)));
    uint16_t flags = c.wReg00FE;
    if (port0) flags |= 1u << 8;
    if (port1) flags |= 1u << 9;
    out.vAppend(kRemovableAddr, flags);
    return true;
}

void vPutSlot(uint8_t* pTable, int iSlot, uint32_t dwWord) {
    for (int i = 0; i < 4; ++i) pTable[4 * iSlot + i] = static_cast<uint8_t>(dwWord >> (8 * i));
}

bool bSameIgnoringCase(const std::string& a, const std::string& b) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The base names the output itself: the same text (as the dialog compares
// it), the same path once resolved, or the same file by another route.
bool bNamesOutput(const std::string& strBasePath, const std::string& strOutPath, const CUtility& util) {
    if (bSameIgnoringCase(strBasePath, strOutPath)) return true;
    fs::path resolved = fs::path(platform::ResolvePathText(strBasePath, util.ProgramDir())).lexically_normal();
    fs::path output = fs::path(strOutPath).lexically_normal();
    if (bSameIgnoringCase(resolved.string(), output.string())) return true;
    std::error_code ec;
    return fs::equivalent(resolved, output, ec);
}

bool bRemoveOldOutput(const std::string& strOutPath) {
    std::error_code ec;
    // Through a link the old image is the file it names; the link stays.
    const std::string target = platform::FollowLinks(strOutPath);
    fs::file_status st = fs::symlink_status(target, ec);
    if (!fs::exists(st)) return true;
    if (!fs::is_directory(st) && fs::remove(target, ec)) return true;
    vLogEvent(kEventTypeError, "\r\n%s:%d:^  Remove Failed, strNewRomPath[%s], dwError=%x", kWriteRom, 58,
              strOutPath.c_str(), static_cast<unsigned>(ec ? ec.value() : EISDIR));
    return false;
}

}  // namespace

bool bBuildConfigEntries(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out) {
    out = ConfigEntryList{};
    if (bOn(ini.subsys_enable)) {
        out.vAppend(kBackDoorAddr, kBackDoorOpen);
        out.vAppend(kSubsysVendorAddr, wHex16(ini.svid));
        out.vAppend(kSubsysIdAddr, wHex16(ini.ssid));
        out.vAppend(kBackDoorAddr, kBackDoorClose);
    }
    if (!bAppendControllerOptions(ini, util, messages, out)) return false;
    if (bOn(ini.sataspeed_enable)) out.vAppend(kSpeedPort0Addr, wSpeedWord(ini.sataspeed));
    if (bOn(ini.sataspeed1_enable)) out.vAppend(kSpeedPort1Addr, wSpeedWord(ini.sataspeed1));
    if (!bAppendDrivingOptions(ini, util, messages, out)) return false;
    if (!bAppendRemovableOption(ini, util, messages, out)) return false;
    if (bOn(ini.subclassEnable)) vAppendBracketed(out, kClassCodeAddr, ini.subclass == 0 ? kClassAhci : kClassRaid, true);
    if (bOn(util.m_bUserRegEnable))
        vAppendBracketed(out, util.m_wUserRegAddr, util.m_wUserRegValue, bOn(util.m_bUserRegBackDoor));
    return true;
}

ConfigRomOutcome vCreateConfigRomFile(uint8_t (&header)[kImageTableBytes], const CIni& ini, const CUtility& util,
                                      IMessageSink& messages) {
    if (!bAnyOption(ini, util)) return ConfigRomOutcome::TableInPlace;
    ConfigEntryList list;
    if (!bBuildConfigEntries(ini, util, messages, list)) return ConfigRomOutcome::Failed;
    int end = iFindTableEnd(header);
    int kept = end < 0 ? 0 : end;
    if (kept + list.iCount + 1 > kImageTableSlots) {
        messages.ShowMessage("Configuration table of the FW file is full: " + std::to_string(kept) +
                             " entries and " + std::to_string(list.iCount) + " new ones do not fit in " +
                             std::to_string(kImageTableSlots - 1) + " slots\r\n");
        return ConfigRomOutcome::Failed;
    }
    uint8_t work[kImageTableBytes];
    std::memset(work, 0xFF, sizeof work);
    std::memcpy(work, header, static_cast<size_t>(kept) * 4);
    for (int i = 0; i < list.iCount; ++i) {
        const ConfigEntry& e = list.aEntries[static_cast<size_t>(i)];
        vPutSlot(work, kept + i, uint32_t(e.wAddr) << 16 | e.wValue);
    }
    vPutSlot(work, kept + list.iCount, kImageTableEnd);
    std::memcpy(header, work, sizeof work);
    return end < 0 ? ConfigRomOutcome::TablePrepend : ConfigRomOutcome::TableInPlace;
}

bool bWriteConfigRomFile(const std::string& strBasePath, const CIni& ini, CUtility& util, IMessageSink& messages,
                         std::string& strNewRomPath, const std::string& strOutDir) {
    std::error_code ec;
    std::string outPath = (fs::absolute(strOutDir, ec) / kConfigRomName).lexically_normal().string();
    if (bNamesOutput(strBasePath, outPath, util)) {
        messages.ShowMessage(std::string("FW File can not be named as \"") + kConfigRomName + " \"   ");
        return false;
    }
    strNewRomPath = outPath;
    if (!bRemoveOldOutput(outPath)) return false;

    std::vector<uint8_t> image;
    if (iReadImageFile(strBasePath, util.ProgramDir(), kWriteRom, image) != 0) return false;
    uint8_t header[kImageTableBytes];
    std::memcpy(header, image.data(), sizeof header);
    ConfigRomOutcome outcome = vCreateConfigRomFile(header, ini, util, messages);
    if (outcome == ConfigRomOutcome::Failed) return false;

    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    if (outcome == ConfigRomOutcome::TablePrepend) bytes.append(reinterpret_cast<const char*>(image.data()), image.size());
    else bytes.append(reinterpret_cast<const char*>(image.data()) + sizeof header, image.size() - sizeof header);
    if (!platform::WriteFileAtomically(outPath, bytes)) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  Write Failed, strNewRomPath[%s], dwError=%x", kWriteRom, 86,
                  outPath.c_str(), static_cast<unsigned>(errno));
        return false;
    }
    return true;
}

bool bWriteConfigRomFile(const std::string& strBasePath, const CIni& ini, CUtility& util, IMessageSink& messages,
                         std::string& strNewRomPath) {
    return bWriteConfigRomFile(strBasePath, ini, util, messages, strNewRomPath, util.ProgramDir());
}

}  // namespace j45x
