#include "image/ImageFile.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "image/ImageTable.h"
#include "platform/Paths.h"

namespace j45x {

namespace {

int32_t iRefuseSize(const char* pszFunction, const std::string& strPath, long long length) {
    if (length < static_cast<long long>(kImageTableBytes)) {
        vLogEvent(kEventTypeError,
                  "\r\n%s:%d:^  FW file too short for a configuration table, strFWFilePath[%s], size=%lld, "
                  "need %u bytes",
                  pszFunction, 31, strPath.c_str(), length, kImageTableBytes);
    } else {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  Firmware file too large, strFWFilePath[%s], size=%lld, limit=%u",
                  pszFunction, 35, strPath.c_str(), length, kImageBufferSize);
    }
    return ERR_INVALID_PARAMETER;
}

}  // namespace

int32_t iReadImageFile(const std::string& strPath, const std::string& strBaseDir, const char* pszFunction,
                       std::vector<uint8_t>& out) {
    out.clear();
    std::string resolved = platform::ResolvePathText(strPath, strBaseDir);
    std::error_code ec;
    // Only a regular file is opened: a folder or a device is no image.
    std::ifstream file;
    if (std::filesystem::is_regular_file(resolved, ec)) file.open(resolved, std::ios::binary | std::ios::ate);
    std::streamoff length = file.is_open() ? static_cast<std::streamoff>(file.tellg()) : -1;
    if (!file || length < 0) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  theFile.Open Failed, strFWFilePath[%s], dwError=%x", pszFunction,
                  24, strPath.c_str(), static_cast<unsigned>(errno));
        return ERR_FILE_NOT_FOUND;
    }
    if (length < static_cast<std::streamoff>(kImageTableBytes) || length > static_cast<std::streamoff>(kImageBufferSize))
        return iRefuseSize(pszFunction, strPath, static_cast<long long>(length));
    try {
        out.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^   Memory located Failed, size=%d, dwError=%x..", pszFunction, 27,
                  static_cast<int>(length), static_cast<unsigned>(errno));
        return ERR_NO_MEMORY;
    }
    file.seekg(0);
    file.read(reinterpret_cast<char*>(out.data()), length);
    if (file.gcount() != length) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  theFile.Read Failed, strFWFilePath[%s], dwError=%x", pszFunction,
                  29, strPath.c_str(), static_cast<unsigned>(errno));
        out.clear();
        return ERR_FILE_NOT_FOUND;
    }
    return ERR_SUCCESS;
}

}  // namespace j45x
