#include "image/FirmwareInfo.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "image/ImageFile.h"
#include "image/ImageTable.h"

namespace j45x {

namespace {

constexpr const char* kFWInfo = "CZELJ45FWUpdateDlg::OnBnClickedButtonFWInfo";

constexpr char kReportFormat[] =
    "Firmware Name\t:%s\r\nSSID\t\t:%s\r\nSVID\t\t:%s\r\nSATAPort 0\t:%s\r\nSATAPort 1\t:%s\r\n2LED\t\t:%s\r\n"
    "SATADrivingGen1Port0:%s\r\nSATADrivingGen2Port0:%s\r\nSATADrivingGen3Port0:%s\r\n"
    "SATADrivingGen1Port1:%s\r\nSATADrivingGen2Port1:%s\r\nSATADrivingGen3Port1:%s\r\n"
    "SATA SSC\t:%s\r\nDisableRemovablePort:%s";

std::string strHexByte(const char* pszFormat, uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, pszFormat, b);
    return text;
}

// Other words leave the field as it was.
void vSetSpeed(std::string& field, uint16_t wValue) {
    if (wValue == 0x9080) field = "SATA GEN1";
    else if (wValue == 0xA080) field = "SATA GEN2";
    else if (wValue == 0xC080) field = "SATA GEN3";
}

void vApplyEntry(FirmwareInfo& info, uint16_t wAddr, uint8_t lo, uint8_t hi) {
    uint16_t value = static_cast<uint16_t>(hi << 8 | lo);
    switch (wAddr) {
        case 0x002E: info.strSsid = strHexByte("%02X", hi) + strHexByte("%02X", lo); break;
        case 0x002C: info.strSvid = strHexByte("%02X", hi) + strHexByte("%02X", lo); break;
        case 0x0CC4: vSetSpeed(info.strSpeedPort0, value); break;
        case 0x0DC4: vSetSpeed(info.strSpeedPort1, value); break;
        case 0x0A02: info.strLed = (value & 0x08) ? "2 LED" : "1 LED"; break;
        case 0x0CA4:
            info.strDriving[0][0] = strHexByte("0x%02x", lo);
            info.strDriving[1][0] = strHexByte("0x%02x", hi);
            break;
        case 0x0CA6: info.strDriving[2][0] = strHexByte("0x%02x", lo); break;
        case 0x0DA4:
            info.strDriving[0][1] = strHexByte("0x%02x", lo);
            info.strDriving[1][1] = strHexByte("0x%02x", hi);
            break;
        case 0x0DA6: info.strDriving[2][1] = strHexByte("0x%02x", lo); break;
        case 0x0A10: info.strSsc = (value & 0x01) ? "Enable" : "Disable"; break;
        // The port flags of this entry are bits 8 and 9 (port 0, port 1); the
        // low byte is the controller's own configuration byte 0xFE.
        case 0x00FE: info.strRemovable = strHexByte("0x%02X", hi); break;
        default: break;
    }
}

}  // namespace

FirmwareInfo ParseFirmwareInfo(const uint8_t (&table)[kImageTableBytes]) {
    FirmwareInfo info;
    int end = iFindTableEnd(table);
    int entries = end < 0 ? kImageTableSlots : end;
    for (int slot = 0; slot < entries; ++slot) {
        uint32_t word = dwTableSlot(table, slot);
        vApplyEntry(info, static_cast<uint16_t>(word >> 16), static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8));
    }
    return info;
}

std::string strFirmwareName(const std::string& strPath) {
    size_t cut = strPath.find_last_of("\\/");
    return cut == std::string::npos ? strPath : strPath.substr(cut + 1);
}

std::string strFormatFirmwareInfo(const FirmwareInfo& info) {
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
        size_t at = format.find("%s", next);
        out.append(format, next, at - next);
        out += *field;
        next = at + 2;
    }
    out.append(format, next, std::string::npos);
    return out;
}

bool bBuildFirmwareInfoReport(const std::string& strPath, CUtility& util, IMessageSink& messages,
                              std::string& strReport) {
    if (!util.bCheckFileAccess(true, strPath, &messages)) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  FW file not found, strFWFilePath[%s]", kFWInfo, 21,
                  strPath.c_str());
        return false;
    }
    std::vector<uint8_t> image;
    if (iReadImageFile(strPath, util.ProgramDir(), kFWInfo, image) != 0) return false;
    uint8_t table[kImageTableBytes];
    std::memcpy(table, image.data(), sizeof table);
    FirmwareInfo info = ParseFirmwareInfo(table);
    info.strName = strFirmwareName(strPath);
    strReport = strFormatFirmwareInfo(info);
    return true;
}

}  // namespace j45x
