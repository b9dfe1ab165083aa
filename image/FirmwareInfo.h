// The firmware information report: what a firmware image's configuration
// table says about the options a configured ROM carries.
#pragma once

#include <cstdint>
#include <string>

#include "hw/Utility.h"
#include "image/ImageTable.h"

namespace j45x {

class IMessageSink;

// Every field starts empty and stays empty when no entry fills it.
struct FirmwareInfo {
    std::string strName;
    std::string strSsid, strSvid;
    std::string strSpeedPort0, strSpeedPort1;
    std::string strLed;
    std::string strDriving[3][2];  // [generation 1-3][port]
    std::string strSsc;
    std::string strRemovable;
};

// The table's entries in order, the last entry for an address winning. With
// no end marker all 64 slots count as entries. The name is left empty.
FirmwareInfo ParseFirmwareInfo(const uint8_t (&table)[kImageTableBytes]);

// The part of the path after its last separator ("\" or "/"), or the whole
// path when it has none.
std::string FirmwareName(const std::string& strPath);

// The report text, as the message box shows it.
std::string FormatFirmwareInfo(const FirmwareInfo& info);

// The report of the file strPath names: checks the file (with its message),
// reads it and formats the report. False, with an error event, when the file
// fails the check, cannot be read, or is shorter than 256 bytes.
bool BuildFirmwareInfoReport(const std::string& strPath, CUtility& util, IMessageSink& messages,
                              std::string& strReport);
// The same on a path taken as it is (given on a command line: a backslash is
// part of a name), reported under the file's own name.
bool BuildFirmwareInfoReportAt(const std::string& path, IMessageSink& messages, std::string& strReport);

}  // namespace j45x
