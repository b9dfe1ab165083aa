// Reading firmware image files whole, the file check, the hexadecimal option
// conversion and the configuration table's end.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "hw/Utility.h"
#include "platform/Paths.h"
#include "run/ErrorCodes.h"
#include "run/Log.h"
#include "run/MessageSink.h"

namespace j45x {

int32_t CUtility::bOpenFWBinFile(const std::string& strFWFilePath, uint8_t* pDest, uint32_t dwDestSize) {
    std::string path = platform::ResolvePathText(strFWFilePath, m_strProgramDir);
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    // A folder opens like a file here but has no bytes to give.
    std::error_code ec;
    const bool bFolder = std::filesystem::is_directory(path, ec);
    if (!file || bFolder) {
        const unsigned error = bFolder ? EISDIR : static_cast<unsigned>(errno);
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  theFile.Open Failed, strFWFilePath[%s], dwError=%x",
                  "CUtility::bOpenFWBinFile", 41, strFWFilePath.c_str(), error);
        return ERR_FILE_NOT_FOUND;
    }
    std::streamoff length = file.tellg();
    if (length < 0) length = 0;
    // The run's buffer holds 128 KB: a longer file is refused before any byte of
    // it reaches the buffer, so nothing of it can be written to a flash.
    if (static_cast<uint64_t>(length) > dwDestSize) {
        vLogEvent(kEventTypeError,
                  "\r\n%s:%d:^  Firmware file too large, strFWFilePath[%s], size=%lld, limit=%u",
                  "CUtility::bOpenFWBinFile", 47, strFWFilePath.c_str(), static_cast<long long>(length),
                  dwDestSize);
        return ERR_INVALID_PARAMETER;
    }
    dwFWFileSize = static_cast<uint32_t>(length);
    std::unique_ptr<uint8_t[]> temp(new (std::nothrow) uint8_t[dwFWFileSize + 1]);
    if (!temp) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^   Memory located Failed, size=%d, dwError=%x..",
                  "CUtility::bOpenFWBinFile", 52, static_cast<int>(dwFWFileSize), static_cast<unsigned>(errno));
        return ERR_NO_MEMORY;
    }
    file.seekg(0);
    file.read(reinterpret_cast<char*>(temp.get()), dwFWFileSize);
    if (static_cast<uint32_t>(file.gcount()) != dwFWFileSize) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  theFile.Read Failed, strFWFilePath[%s], dwError=%x",
                  "CUtility::bOpenFWBinFile", 58, strFWFilePath.c_str(), static_cast<unsigned>(errno));
        return ERR_FILE_NOT_FOUND;
    }
    std::memcpy(pDest, temp.get(), dwFWFileSize);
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
