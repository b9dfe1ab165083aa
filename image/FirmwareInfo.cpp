/*
 * Turns the configuration table at the head of an image into the text of the firmware report. Both
 * public builders first check that the file can be used and then meet in ReportOf, which reads the
 * image, has ParseFirmwareInfo decode the table slot by slot through ApplyEntry, adds the name and
 * hands the record to FormatFirmwareInfo. No state is kept between calls, and strReport is
 * assigned only once the image has been read.
 */
#include "image/FirmwareInfo.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "base/MessageSink.h"
#include "image/ImageFile.h"
#include "image/ImageTable.h"
#include "image/OptionEntries.h"
#include "platform/Paths.h"

namespace j45x {

namespace {

constexpr const char* kFWInfo = "CZELJ45FWUpdateDlg::OnBnClickedButtonFWInfo";

// FormatFirmwareInfo pairs these "%s" marks with its fields array purely by position, fourteen of
// each. A line added or moved here needs the same change there.
constexpr char kReportFormat[] =
    "Firmware Name\t:%s\r\nSSID\t\t:%s\r\nSVID\t\t:%s\r\nSATAPort 0\t:%s\r\nSATAPort 1\t:%s\r\n2LED\t\t:%s\r\n"
    "SATADrivingGen1Port0:%s\r\nSATADrivingGen2Port0:%s\r\nSATADrivingGen3Port0:%s\r\n"
    "SATADrivingGen1Port1:%s\r\nSATADrivingGen2Port1:%s\r\nSATADrivingGen3Port1:%s\r\n"
    "SATA SSC\t:%s\r\nDisableRemovablePort:%s";

// The format must print one byte in at most seven characters, or snprintf cuts the text: "0x%02x"
// with 0x0A gives the four characters "0x0a".
std::string HexByte(const char* pszFormat, uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, pszFormat, b);
    return text;
}

// Other words leave the field as it was.
void SetSpeed(std::string& field, uint16_t wValue) {
    if (wValue == kSpeedGen1) field = "SATA GEN1";
    else if (wValue == kSpeedGen2) field = "SATA GEN2";
    else if (wValue == kSpeedGen3) field = "SATA GEN3";
}

void ApplyEntry(FirmwareInfo& info, uint16_t wAddr, uint8_t lo, uint8_t hi) {
    // The table stores the low byte first: lo 0x80 and hi 0xC0 make 0xC080, the Gen3 speed word.
    uint16_t value = static_cast<uint16_t>(hi << 8 | lo);
    switch (wAddr) {
        case kSubsysIdAddr: info.strSsid = HexByte("%02X", hi) + HexByte("%02X", lo); break;
        case kSubsysVendorAddr: info.strSvid = HexByte("%02X", hi) + HexByte("%02X", lo); break;
        case kSpeedPort0Addr: SetSpeed(info.strSpeedPort0, value); break;
        case kSpeedPort1Addr: SetSpeed(info.strSpeedPort1, value); break;
        case kLedAddr: info.strLed = (value & kLedTwoBit) ? "2 LED" : "1 LED"; break;
        // One entry carries two generations, Gen1 in the low byte and Gen2 in the high byte. Gen3
        // comes from an entry of its own at 0x0CA6, whose high byte is not used.
        case kDrivingPort0Addr:
            info.strDriving[0][0] = HexByte("0x%02x", lo);
            info.strDriving[1][0] = HexByte("0x%02x", hi);
            break;
        case kDrivingPort0Addr + kDrivingGen3Offset: info.strDriving[2][0] = HexByte("0x%02x", lo); break;
        case kDrivingPort1Addr:
            info.strDriving[0][1] = HexByte("0x%02x", lo);
            info.strDriving[1][1] = HexByte("0x%02x", hi);
            break;
        case kDrivingPort1Addr + kDrivingGen3Offset: info.strDriving[2][1] = HexByte("0x%02x", lo); break;
        case kSscAddr: info.strSsc = (value & kSscEnableBit) ? "Enable" : "Disable"; break;
        // The report shows the port flags' byte.
        case kRemovableAddr: info.strRemovable = HexByte("0x%02X", hi); break;
        // Entries the report has no line for, such as the back-door and class code ones, are
        // passed over.
        default: break;
    }
}

}  // namespace

FirmwareInfo ParseFirmwareInfo(const uint8_t (&table)[kImageTableBytes]) {
    FirmwareInfo info;
    int end = FindTableEnd(table);
    // Minus one (no marker) must be told apart from 0, a marker in the first slot, which leaves
    // every field empty. A marker in slot 5 means slots 0 to 4 are decoded.
    int entries = end < 0 ? kImageTableSlots : end;
    for (int slot = 0; slot < entries; ++slot) {
        uint32_t word = TableSlot(table, slot);
        // The word 0x002E1234 splits into address 0x002E, low byte 0x34 and high byte 0x12, so the
        // SSID reads "1234".
        ApplyEntry(info, static_cast<uint16_t>(word >> 16), static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8));
    }
    return info;
}

std::string FirmwareName(const std::string& strPath) {
    // A path that ends in a separator gives an empty name.
    size_t cut = strPath.find_last_of("\\/");
    return cut == std::string::npos ? strPath : strPath.substr(cut + 1);
}

std::string FormatFirmwareInfo(const FirmwareInfo& info) {
    const std::string* fields[] = {&info.strName,          &info.strSsid,          &info.strSvid,
                                   &info.strSpeedPort0,    &info.strSpeedPort1,    &info.strLed,
                                   &info.strDriving[0][0], &info.strDriving[1][0], &info.strDriving[2][0],
                                   &info.strDriving[0][1], &info.strDriving[1][1], &info.strDriving[2][1],
                                   &info.strSsc,           &info.strRemovable};
    // The format's "%s" in order; the names may hold any byte, "%" included,
    // so they are put in as text, not as a format.
    std::string out;
    size_t next = 0;
    const std::string format = kReportFormat;
    for (const std::string* field : fields) {
        // The search runs over the format and not over out, so a "%s" inside a file name is copied
        // as it is. With more fields than marks, find would return npos and next would wrap round
        // to 1, repeating the text.
        size_t at = format.find("%s", next);
        out.append(format, next, at - next);
        out += *field;
        next = at + 2;
    }
    out.append(format, next, std::string::npos);
    return out;
}

namespace {

bool RefuseMissing(const std::string& shownPath) {
    LogError({kFWInfo, 21}, "  FW file not found, strFWFilePath[%s]", shownPath.c_str());
    return false;
}

// The report's steps once the file passed its check: path is the file,
// shownPath names it in events, name heads the report.
bool ReportOf(const std::string& path, const std::string& shownPath, const std::string& name,
              std::string& strReport) {
    std::vector<uint8_t> image;
    // The raised limit lets in a configured ROM, 256 bytes of table before a full base. The reader
    // also refuses fewer than 256 bytes, which the fixed-size copy below relies on.
    if (ReadImageFileAt(path, shownPath, kFWInfo, image, kConfigRomLimit) != 0) return false;
    uint8_t table[kImageTableBytes];
    std::memcpy(table, image.data(), sizeof table);
    FirmwareInfo info = ParseFirmwareInfo(table);
    info.strName = name;
    strReport = FormatFirmwareInfo(info);
    return true;
}

}  // namespace

bool BuildFirmwareInfoReport(const std::string& strPath, CUtility& util, IMessageSink& messages,
                              std::string& strReport) {
    if (!util.bCheckFileAccess(true, strPath, &messages)) return RefuseMissing(strPath);
    // The check resolved strPath for itself, so it is resolved here again for the reader, while
    // events keep the name as it was given.
    return ReportOf(platform::ResolvePathText(strPath, util.ProgramDir()), strPath, FirmwareName(strPath), strReport);
}

bool BuildFirmwareInfoReportAt(const std::string& path, IMessageSink& messages, std::string& strReport) {
    if (!platform::IsReadWritableFile(path)) {
        messages.ShowMessage(FileRefusalText(path, path));
        return RefuseMissing(path);
    }
    // Only "/" separates here, unlike in FirmwareName: "img/a\b.rom" is headed "a\b.rom", not
    // "b.rom".
    const size_t slash = path.rfind('/');
    return ReportOf(path, path, slash == std::string::npos ? path : path.substr(slash + 1), strReport);
}

}  // namespace j45x
