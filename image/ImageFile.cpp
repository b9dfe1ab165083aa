#include "image/ImageFile.h"

#include <cerrno>
#include <new>

#include "hw/Utility.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "run/ErrorCodes.h"
#include "run/Log.h"

namespace j45x {

int32_t iLoadImageBytes(const std::string& strPath, const std::string& strShownPath, uint32_t dwLimit,
                        const ImageReadLines& lines, std::vector<uint8_t>& out) {
    out.clear();
    platform::FileReadResult r;
    try {
        r = platform::ReadWholeFile(strPath, dwLimit, out);
    } catch (const std::bad_alloc&) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^   Memory located Failed, size=%d, dwError=%x..", lines.pszFunction,
                  lines.iMemory, static_cast<int>(dwLimit), static_cast<unsigned>(ENOMEM));
        return ERR_NO_MEMORY;
    }
    switch (r.status) {
    case platform::ReadStatus::Ok: return ERR_SUCCESS;
    case platform::ReadStatus::TooLarge:
        // Refused before any byte of it reaches a buffer, so nothing of it can
        // be written to a flash.
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  Firmware file too large, strFWFilePath[%s], size=%lld, limit=%u",
                  lines.pszFunction, lines.iTooLarge, strShownPath.c_str(), static_cast<long long>(r.size), dwLimit);
        return ERR_INVALID_PARAMETER;
    case platform::ReadStatus::ReadFailed:
        vLogEvent(kEventTypeError, "\r\n%s:%d:^  theFile.Read Failed, strFWFilePath[%s], dwError=%x",
                  lines.pszFunction, lines.iRead, strShownPath.c_str(), static_cast<unsigned>(r.errorNumber));
        return ERR_FILE_NOT_FOUND;
    case platform::ReadStatus::CannotOpen:
    case platform::ReadStatus::NotRegular: break;  // a folder, FIFO or device is no image
    }
    vLogEvent(kEventTypeError, "\r\n%s:%d:^  theFile.Open Failed, strFWFilePath[%s], dwError=%x", lines.pszFunction,
              lines.iOpen, strShownPath.c_str(), static_cast<unsigned>(r.errorNumber));
    return ERR_FILE_NOT_FOUND;
}

int32_t iReadImageFile(const std::string& strPath, const std::string& strBaseDir, const char* pszFunction,
                       std::vector<uint8_t>& out, uint32_t dwLimit) {
    const std::string resolved = platform::ResolvePathText(strPath, strBaseDir);
    const ImageReadLines lines{pszFunction, 24, 35, 27, 29};
    if (int32_t rc = iLoadImageBytes(resolved, strPath, dwLimit, lines, out); rc != 0) return rc;
    if (out.size() < kImageTableBytes) {
        vLogEvent(kEventTypeError,
                  "\r\n%s:%d:^  FW file too short for a configuration table, strFWFilePath[%s], size=%lld, "
                  "need %u bytes",
                  pszFunction, 31, strPath.c_str(), static_cast<long long>(out.size()), kImageTableBytes);
        out.clear();
        return ERR_INVALID_PARAMETER;
    }
    return ERR_SUCCESS;
}

}  // namespace j45x
