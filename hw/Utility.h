// The utility object: the program directory, the controller table, the manual
// register option and the firmware-file services. One instance per process.
#pragma once

#include <cstdint>
#include <string>

#include "hw/ControllerInfo.h"

namespace j45x {

class IMessageSink;

// An image holds the controller's configuration table in its first 256 bytes:
// 64 slots of (value low, value high, address low, address high), ended by the
// first slot holding 0x55AA55AA.
inline constexpr uint32_t kImageTableBytes = 256;
inline constexpr int kImageTableSlots = 64;
inline constexpr uint32_t kImageTableEnd = 0x55AA55AA;
// The run's image buffer; larger files cannot be written or checked.
inline constexpr uint32_t kImageBufferSize = 0x20000;

class CUtility {
public:
    explicit CUtility(std::string strProgramDir);

    // Folder of the program file, without a trailing separator.
    const std::string& ProgramDir() const { return m_strProgramDir; }
    // ProgramDir joined with a file name by the platform's separator.
    std::string strProgramPath(const std::string& strName) const;

    // ---- controller table (filled by discovery)
    ControllerInfo m_aController[kMaxControllers] = {};
    uint8_t m_ucControllerCount = 0;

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
    // the command line, where a backslash is no separator); strShownPath names it in
    // the error events.
    int32_t iLoadFWBinFile(const std::string& strPath, const std::string& strShownPath, uint8_t* pDest,
                           uint32_t dwDestSize);
    // True when the path names an existing file that may be read and written.
    bool bCheckFileAccess(bool bShowMessage, const std::string& strPath, IMessageSink* pMessages);
    uint32_t dwFWFileSize = 0;

private:
    std::string m_strProgramDir;
};

// Hexadecimal text to a number, four bits per digit; higher digits fall away
// past eight. Characters other than 0-9, A-F and a-f are skipped.
uint32_t iHexStrToInt(const std::string& strText);

// Number of entries of the configuration table (0-63), or -1 when none of
// the 64 slots holds the end marker. pImage holds at least 256 bytes.
int iFindTableEnd(const uint8_t* pImage);

// Slot n of the configuration table as its little-endian 32-bit word.
uint32_t dwTableSlot(const uint8_t* pImage, int iSlot);

}  // namespace j45x
