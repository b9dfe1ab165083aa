// CUtility's firmware file services: reading an image file whole and the file
// check.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ImageTable.h"
#include "platform/Paths.h"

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

}  // namespace j45x
