// The utility object: the program directory, the controller table, the manual
// register option and the firmware-file services. One instance per process.
//
// The firmware-file services are defined with the image readers
// (image/FirmwareFile.cpp); the image table itself is image/ImageTable.h.
#pragma once

#include <cstdint>
#include <string>

#include "hw/ControllerInfo.h"
#include "platform/WriteRule.h"

namespace j45x {

class IMessageSink;

class CUtility {
public:
    explicit CUtility(std::string strProgramDir);

    // Folder of the program file, without a trailing separator.
    const std::string& ProgramDir() const { return m_strProgramDir; }
    // ProgramDir joined with a file name by the platform's separator.
    std::string ProgramPath(const std::string& strName) const;

    // Files no file this program writes may replace (platform/WriteRule.h):
    // its tool configuration and, on a simulated station, the station's own.
    platform::ProtectedFiles m_protectedFiles;

    // ---- controller table (filled by discovery)
    ControllerInfo m_aController[kMaxControllers] = {};
    uint8_t m_ucControllerCount = 0;
    // J45x functions the last scan found but left out of the table (no flash
    // identified, or past the fourth): cards on the station a run cannot process.
    uint8_t m_ucLeftOutCount = 0;

    // ---- manual register option; zero at start-up, never saved
    uint8_t m_bUserRegEnable = 0;
    uint8_t m_bUserRegBackDoor = 0;
    uint16_t m_wUserRegAddr = 0;
    uint16_t m_wUserRegValue = 0;

    // ---- firmware file services (image/FirmwareFile.cpp)
    // Copies the whole file to pDest (which holds dwDestSize bytes) and sets
    // dwFWFileSize. 0; -5 cannot open (or larger than pDest); -8 no memory.
    int32_t bOpenFWBinFile(const std::string& strFWFilePath, uint8_t* pDest, uint32_t dwDestSize);
    // bOpenFWBinFile's reading steps on a path taken literally (a path from
    // the command line, where a backslash is no separator); shownPath names it in
    // the error events.
    int32_t LoadFwBinFile(const std::string& path, const std::string& shownPath, uint8_t* pDest,
                          uint32_t dwDestSize);
    // True when the path names an existing file that may be read and written.
    bool bCheckFileAccess(bool bShowMessage, const std::string& strPath, IMessageSink* pMessages);
    // What bCheckFileAccess says of a file it refuses: a folder, FIFO or
    // device named as such, a read-only folder as such, else missing.
    std::string FileAccessRefusal(const std::string& strPath) const;
    uint32_t dwFWFileSize = 0;

private:
    std::string m_strProgramDir;
};

}  // namespace j45x
