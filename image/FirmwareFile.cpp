// Reading firmware image files whole, the file check, the hexadecimal option
// conversion and the configuration table's end.
#include <cerrno>
#include <cstring>
#include <vector>

#include "hw/Utility.h"
#include "image/ImageFile.h"
#include "platform/Paths.h"
#include "run/ErrorCodes.h"
#include "run/Log.h"
#include "run/MessageSink.h"

namespace j45x {

int32_t CUtility::bOpenFWBinFile(const std::string& strFWFilePath, uint8_t* pDest, uint32_t dwDestSize) {
    return iLoadFWBinFile(platform::ResolvePathText(strFWFilePath, m_strProgramDir), strFWFilePath, pDest,
                          dwDestSize);
}

int32_t CUtility::iLoadFWBinFile(const std::string& strPath, const std::string& strShownPath, uint8_t* pDest,
                                 uint32_t dwDestSize) {
    // The run's buffer holds dwDestSize bytes: a longer file is refused whole.
    std::vector<uint8_t> bytes;
    const ImageReadLines lines{"CUtility::bOpenFWBinFile", 41, 47, 52, 58};
    if (int32_t rc = iLoadImageBytes(strPath, strShownPath, dwDestSize, lines, bytes); rc != 0) return rc;
    dwFWFileSize = static_cast<uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(pDest, bytes.data(), bytes.size());
    return ERR_SUCCESS;
}

bool CUtility::bCheckFileAccess(bool bShowMessage, const std::string& strPath, IMessageSink* pMessages) {
    std::string resolved = platform::ResolvePathText(strPath, m_strProgramDir);
    bool ok = platform::IsReadWritableFile(resolved);
    if (!ok && bShowMessage && pMessages != nullptr) pMessages->ShowMessage(strPath + " File/Path is not exist");
    return ok;
}

uint32_t iHexStrToInt(const std::string& strText) {
    uint32_t value = 0;
    for (char c : strText) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else continue;
        value = (value << 4) | digit;
    }
    return value;
}

uint32_t dwTableSlot(const uint8_t* pImage, int iSlot) {
    const uint8_t* p = pImage + 4 * iSlot;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int iFindTableEnd(const uint8_t* pImage) {
    for (int slot = 0; slot < kImageTableSlots; ++slot) {
        if (dwTableSlot(pImage, slot) == kImageTableEnd) return slot;
    }
    return -1;
}

}  // namespace j45x
