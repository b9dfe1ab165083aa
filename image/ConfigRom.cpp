#include "image/ConfigRom.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "image/ImageFile.h"
#include "image/ImageTable.h"
#include "image/OptionEntries.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "platform/Text.h"
#include "settings/Ini.h"

namespace j45x {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteRom = "CZELJ45FWUpdateDlg::bWriteConfigRomFile";

constexpr char kLedNeedsController[] = "2LED Option need to insert J45x Controller\r\n";
constexpr char kSscNeedsController[] = " SATA SSC Option need to insert J45x Controller\r\n";
constexpr char kDrivingNeedsController[] = "SATA Driving Option need to insert J45x Controller\r\n";
constexpr char kRemovableNeedsController[] = " disable removable port Option need to insert J45x Controller\r\n";

// Readers of the record take exactly 1 as "on".
bool IsOn(uint8_t flag) { return flag == 1; }

// Looks at the main switches only. With satadriving_enable on and both of its port switches off
// this is still true, so the table is rewritten with no new entry.
bool AnyOption(const CIni& ini, const CUtility& util) {
    const uint8_t flags[] = {ini.subsys_enable,           ini.two_led_enable,          ini.satassc_enable,
                             ini.sataspeed_enable,        ini.sataspeed1_enable,       ini.satadriving_enable,
                             ini.disable_removable_port0, ini.disable_removable_port1, ini.subclassEnable,
                             util.m_bUserRegEnable};
    return std::any_of(std::begin(flags), std::end(flags), IsOn);
}

// Guards the options that start from m_aController[0]: with a count of zero that record holds no
// scanned registers to merge with.
bool ControllerPresent(const CUtility& util, IMessageSink& messages, const char* pszMessage) {
    if (util.m_ucControllerCount != 0) return true;
    messages.ShowMessage(pszMessage);
    return false;
}

// Only the low 16 bits of the parsed number are kept.
uint16_t Hex16(const char (&field)[kIniTextField]) { return static_cast<uint16_t>(iHexStrToInt(IniText(field))); }

// Any selection other than 1 or 2 gives Gen1.
uint16_t SpeedWord(uint8_t ucSelection) {
    if (ucSelection == 2) return kSpeedGen3;
    if (ucSelection == 1) return kSpeedGen2;
    return kSpeedGen1;
}

// An empty driving text keeps the controller's present byte.
uint8_t DrivingByte(const char (&field)[kIniTextField], uint8_t ucCurrent) {
    std::string text = IniText(field);
    return text.empty() ? ucCurrent : static_cast<uint8_t>(iHexStrToInt(text));
}

using DrivingText = const char (&)[kIniTextField];

// Packs four driving bytes into two 16-bit entries, the lower generation in the low byte. The
// fourth byte has no setting and is carried over from the controller. Bytes 0x11, 0x22 and 0x33
// with a present fourth byte of 0x44 give 0x2211 at wAddr and 0x4433 at wAddr +
// kDrivingGen3Offset.
void AppendDriving(ConfigEntryList& out, uint16_t wAddr, DrivingText pszGen1, DrivingText pszGen2,
                    DrivingText pszGen3, const uint8_t (&abCurrent)[4]) {
    uint8_t g1 = DrivingByte(pszGen1, abCurrent[0]);
    uint8_t g2 = DrivingByte(pszGen2, abCurrent[1]);
    uint8_t g3 = DrivingByte(pszGen3, abCurrent[2]);
    out.Append(wAddr, static_cast<uint16_t>(g2 << 8 | g1));
    out.Append(static_cast<uint16_t>(wAddr + kDrivingGen3Offset), static_cast<uint16_t>(abCurrent[3] << 8 | g3));
}

// With bBackDoor the value sits between an open and a close entry, so one setting takes three
// table slots instead of one.
void AppendBracketed(ConfigEntryList& out, uint16_t wAddr, uint16_t wValue, bool bBackDoor) {
    if (bBackDoor) out.Append(kBackDoorAddr, kBackDoorOpen);
    out.Append(wAddr, wValue);
    if (bBackDoor) out.Append(kBackDoorAddr, kBackDoorClose);
}

// The options that take the controller's present registers as their start.
bool AppendControllerOptions(const CIni& ini, const CUtility& util, IMessageSink& messages,
                              ConfigEntryList& out) {
    // Later controllers in the table play no part: the image carries values derived from the first
    // one.
    const ControllerInfo& c = util.m_aController[0];
    if (IsOn(ini.two_led_enable)) {
        if (!ControllerPresent(util, messages, kLedNeedsController)) return false;
        out.Append(kLedAddr, static_cast<uint16_t>(c.wReg0A02 | kLedTwoBit));
    }
    if (IsOn(ini.satassc_enable)) {
        if (!ControllerPresent(util, messages, kSscNeedsController)) return false;
        // Clears bit 4, sets bits 2 and 3 and keeps the rest, so 0x0010 becomes 0x000C. The enable
        // bit follows in a second entry for the same address, after the one that carries the
        // settings alone.
        uint16_t v = static_cast<uint16_t>((c.wReg0A10 & ~(1u << 4)) | (1u << 2) | (1u << 3));
        out.Append(kSscAddr, v);
        out.Append(kSscAddr, static_cast<uint16_t>(v | kSscEnableBit));
    }
    return true;
}

// True means no failure, not that entries were added: the option may be off, or on with neither
// port selected. The controller is asked for as soon as the main switch is on.
bool AppendDrivingOptions(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out) {
    if (!IsOn(ini.satadriving_enable)) return true;
    if (!ControllerPresent(util, messages, kDrivingNeedsController)) return false;
    const ControllerInfo& c = util.m_aController[0];
    if (IsOn(ini.satadriving_port0_enable))
        AppendDriving(out, kDrivingPort0Addr, ini.satadriving_gen1_port0, ini.satadriving_gen2_port0,
                       ini.satadriving_gen3_port0, c.abReg0CA4);
    if (IsOn(ini.satadriving_port1_enable))
        AppendDriving(out, kDrivingPort1Addr, ini.satadriving_gen1_port1, ini.satadriving_gen2_port1,
                       ini.satadriving_gen3_port1, c.abReg0DA4);
    return true;
}

// Both ports share one register, so their bits are merged into a single entry. Port 1 alone with a
// present value of 0x0001 gives 0x0201. A port bit already set in the snapshot stays set, since
// bits are only added here.
bool AppendRemovableOption(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out) {
    bool port0 = IsOn(ini.disable_removable_port0), port1 = IsOn(ini.disable_removable_port1);
    if (!port0 && !port1) return true;
    if (!ControllerPresent(util, messages, kRemovableNeedsController)) return false;
    const ControllerInfo& c = util.m_aController[0];
    out.Append(kRemovableMaskAddr, static_cast<uint16_t>(c.wReg0E5C & ~(1u << 5)));
    uint16_t flags = c.wReg00FE;
    if (port0) flags |= 1u << 8;
    if (port1) flags |= 1u << 9;
    out.Append(kRemovableAddr, flags);
    return true;
}

// Slots are 4 bytes each, little-endian: slot 3 starts at byte 12.
void PutSlot(uint8_t* pTable, int iSlot, uint32_t dwWord) {
    StoreLe32(pTable + 4 * iSlot, dwWord);
}

// The base names the output itself: the same text (as the dialog compares
// it), the same path once resolved, or the same file by another route.
bool NamesOutput(const std::string& strBasePath, const std::string& strOutPath, const CUtility& util) {
    if (platform::EqualIgnoringCase(strBasePath, strOutPath)) return true;
    fs::path resolved = fs::path(platform::ResolvePathText(strBasePath, util.ProgramDir())).lexically_normal();
    fs::path output = fs::path(strOutPath).lexically_normal();
    if (platform::EqualIgnoringCase(resolved.string(), output.string())) return true;
    std::error_code ec;
    // Catches links and other routes to the same file. If the output does not exist yet, the error
    // goes to ec instead of being thrown and the answer is false.
    return fs::equivalent(resolved, output, ec);
}

// Step 3 of the writer: the output is emptied before the base is read, so a
// generation that fails afterwards leaves an empty file, never the image of
// an earlier one. Through a link the file it names is replaced and the link
// stays; the write rule refuses a target that is one of the protected files.
bool EmptyOutput(const std::string& strOutPath, const CUtility& util, IMessageSink& messages) {
    std::string why;
    if (platform::WriteFileChecked(strOutPath, "", util.m_protectedFiles, why, platform::WriteOrigin::kProgram,
                                   platform::kKnownConfigRom))
        return true;
    LogError({kWriteRom, 58}, "  Remove Failed, strNewRomPath[%s], %s", strOutPath.c_str(), why.c_str());
    messages.ShowMessage(strOutPath + " cannot be written: " + why + "\r\n");
    return false;
}

}  // namespace

// Names the same switches for which BuildConfigEntries asks for a controller, so the two must
// change together. Speed, subsystem, class code and the manual register need no snapshot.
bool OptionsNeedController(const CIni& ini) {
    return IsOn(ini.two_led_enable) || IsOn(ini.satassc_enable) || IsOn(ini.satadriving_enable) ||
           IsOn(ini.disable_removable_port0) || IsOn(ini.disable_removable_port1);
}

// Starts from an empty list and appends in a fixed order, with the manual register last. On false
// the list may already hold entries of earlier options, so the caller must discard it.
bool BuildConfigEntries(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out) {
    out = ConfigEntryList{};
    if (IsOn(ini.subsys_enable)) {
        // One open and close pair covers both IDs, where AppendBracketed would add a pair for each
        // value.
        out.Append(kBackDoorAddr, kBackDoorOpen);
        out.Append(kSubsysVendorAddr, Hex16(ini.svid));
        out.Append(kSubsysIdAddr, Hex16(ini.ssid));
        out.Append(kBackDoorAddr, kBackDoorClose);
    }
    if (!AppendControllerOptions(ini, util, messages, out)) return false;
    if (IsOn(ini.sataspeed_enable)) out.Append(kSpeedPort0Addr, SpeedWord(ini.sataspeed));
    if (IsOn(ini.sataspeed1_enable)) out.Append(kSpeedPort1Addr, SpeedWord(ini.sataspeed1));
    if (!AppendDrivingOptions(ini, util, messages, out)) return false;
    if (!AppendRemovableOption(ini, util, messages, out)) return false;
    // Subclass 0 selects AHCI and any other value RAID; this entry always goes through the back
    // door.
    if (IsOn(ini.subclassEnable)) AppendBracketed(out, kClassCodeAddr, ini.subclass == 0 ? kClassAhci : kClassRaid, true);
    if (IsOn(util.m_bUserRegEnable))
        AppendBracketed(out, util.m_wUserRegAddr, util.m_wUserRegValue, IsOn(util.m_bUserRegBackDoor));
    return true;
}

// Merges the new entries into header, which is changed only on success. TableInPlace means header
// replaces the first bytes of the image, and with no option on it is simply left as it was.
// TablePrepend means header is a new table and the whole image has to follow it.
ConfigRomOutcome vCreateConfigRomFile(uint8_t (&header)[kImageTableBytes], const CIni& ini, const CUtility& util,
                                      IMessageSink& messages) {
    if (!AnyOption(ini, util)) return ConfigRomOutcome::TableInPlace;
    ConfigEntryList list;
    if (!BuildConfigEntries(ini, util, messages, list)) return ConfigRomOutcome::Failed;
    // The end marker's slot index is also the number of entries before it; a negative result means
    // the image has no table.
    int end = FindTableEnd(header);
    int kept = end < 0 ? 0 : end;
    // The extra slot is for the end marker: 10 kept entries and 5 new ones need 16 slots.
    if (kept + list.iCount + 1 > kImageTableSlots) {
        messages.ShowMessage("Configuration table of the FW file is full: " + std::to_string(kept) +
                             " entries and " + std::to_string(list.iCount) + " new ones do not fit in " +
                             std::to_string(kImageTableSlots - 1) + " slots\r\n");
        return ConfigRomOutcome::Failed;
    }
    uint8_t work[kImageTableBytes];
    // Slots behind the new end marker read 0xFF, so nothing that stood after the old marker is
    // carried over.
    std::memset(work, 0xFF, sizeof work);
    std::memcpy(work, header, static_cast<size_t>(kept) * 4);
    for (int i = 0; i < list.iCount; ++i) {
        const ConfigEntry& e = list.aEntries[static_cast<size_t>(i)];
        // The address goes in the upper half: 0x0A02 with value 0x0001 becomes 0x0A020001. The
        // first new entry takes the slot of the old end marker.
        PutSlot(work, kept + i, uint32_t(e.wAddr) << 16 | e.wValue);
    }
    PutSlot(work, kept + list.iCount, kImageTableEnd);
    std::memcpy(header, work, sizeof work);
    return end < 0 ? ConfigRomOutcome::TablePrepend : ConfigRomOutcome::TableInPlace;
}

bool PrepareConfigRomOutput(const std::string& strBasePath, const CUtility& util, IMessageSink& messages,
                            const std::string& strOutDir, std::string& strNewRomPath) {
    std::error_code ec;
    std::string outPath = (fs::absolute(strOutDir, ec) / kConfigRomName).lexically_normal().string();
    if (NamesOutput(strBasePath, outPath, util)) {
        messages.ShowMessage(std::string("FW File can not be named as \"") + kConfigRomName + " \"   ");
        return false;
    }
    strNewRomPath = outPath;
    return EmptyOutput(outPath, util, messages);
}

bool BuildConfigRomBytes(const std::vector<uint8_t>& base, const CIni& ini, const CUtility& util,
                         IMessageSink& messages, std::vector<uint8_t>& out) {
    if (base.size() < kImageTableBytes) return false;
    uint8_t header[kImageTableBytes];
    std::memcpy(header, base.data(), sizeof header);
    const ConfigRomOutcome outcome = vCreateConfigRomFile(header, ini, util, messages);
    if (outcome == ConfigRomOutcome::Failed) return false;
    out.assign(header, header + sizeof header);
    if (outcome == ConfigRomOutcome::TablePrepend) out.insert(out.end(), base.begin(), base.end());
    else out.insert(out.end(), base.begin() + sizeof header, base.end());
    return true;
}

bool WriteConfigRomBytes(const std::string& strNewRomPath, const std::vector<uint8_t>& bytes, const CUtility& util) {
    std::string why;
    if (platform::WriteFileChecked(strNewRomPath, std::string(bytes.begin(), bytes.end()), util.m_protectedFiles, why,
                                   platform::WriteOrigin::kProgram, platform::kKnownConfigRom))
        return true;
    LogError({kWriteRom, 86}, "  Write Failed, strNewRomPath[%s], %s", strNewRomPath.c_str(), why.c_str());
    return false;
}

bool bWriteConfigRomFile(const std::string& strBasePath, const CIni& ini, CUtility& util, IMessageSink& messages,
                         std::string& strNewRomPath, const std::string& strOutDir) {
    if (!PrepareConfigRomOutput(strBasePath, util, messages, strOutDir, strNewRomPath)) return false;
    std::vector<uint8_t> base, image;
    if (ReadImageFile(strBasePath, util.ProgramDir(), kWriteRom, base) != 0) return false;
    return BuildConfigRomBytes(base, ini, util, messages, image) && WriteConfigRomBytes(strNewRomPath, image, util);
}

// Writes into the program directory.
bool bWriteConfigRomFile(const std::string& strBasePath, const CIni& ini, CUtility& util, IMessageSink& messages,
                         std::string& strNewRomPath) {
    return bWriteConfigRomFile(strBasePath, ini, util, messages, strNewRomPath, util.ProgramDir());
}

// Lets a caller run the writer's name check without touching a file. The output path must be built
// as in bWriteConfigRomFile, or the two could disagree.
bool NamesConfigRomOutput(const std::string& strBasePath, const CUtility& util, const std::string& strOutDir) {
    std::error_code ec;
    std::string outPath = (fs::absolute(strOutDir, ec) / kConfigRomName).lexically_normal().string();
    return NamesOutput(strBasePath, outPath, util);
}

}  // namespace j45x
