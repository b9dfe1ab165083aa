/*
 * Loads a firmware image into memory and turns each way the read can fail into an error event and
 * an error code. ReadImageFile resolves the path and hands over to ReadImageFileAt, which calls
 * LoadImageBytes for the read itself and then insists on enough bytes for the configuration table.
 * The path that is opened and the path shown in events are passed separately, so an event can name
 * the file as the caller gave it.
 */
#include "image/ImageFile.h"

#include <cerrno>
#include <new>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x {

int32_t LoadImageBytes(const std::string& path, const std::string& shownPath, uint32_t limit,
                       const ImageReadPoints& points, std::vector<uint8_t>& out) {
    out.clear();
    platform::FileReadResult r;
    try {
        r = platform::ReadWholeFile(path, limit, out);
    } catch (const std::bad_alloc&) {
        LogError({points.function, points.memory}, "   Memory located Failed, size=%d, dwError=%x..",
                 static_cast<int>(limit), static_cast<unsigned>(ENOMEM));
        return ERR_NO_MEMORY;
    }
    // A file of the kernel is no image, whatever it reads as.
    if (r.Ok() && r.statSize != out.size()) {
        // The bytes were already read, so they are dropped here; NotRegular then takes the same
        // way out as a file that cannot be opened. A file whose reported size is 0 but which
        // yields 20 bytes ends here.
        out.clear();
        r.status = platform::ReadStatus::NotRegular;
    }
    switch (r.status) {
    case platform::ReadStatus::Ok: return ERR_SUCCESS;
    case platform::ReadStatus::TooLarge:
        // Refused before any byte of it reaches a buffer, so nothing of it can
        // be written to a flash.
        LogError({points.function, points.tooLarge}, "  Firmware file too large, strFWFilePath[%s], size=%lld, limit=%u",
                 shownPath.c_str(), static_cast<long long>(r.size), limit);
        return ERR_INVALID_PARAMETER;
    case platform::ReadStatus::ReadFailed:
        LogError({points.function, points.read}, "  theFile.Read Failed, strFWFilePath[%s], dwError=%x",
                 shownPath.c_str(), static_cast<unsigned>(r.errorNumber));
        return ERR_FILE_NOT_FOUND;
    case platform::ReadStatus::CannotOpen:
    case platform::ReadStatus::NotRegular: break;  // a folder, FIFO or device is no image
    }
    LogError({points.function, points.open}, "  theFile.Open Failed, strFWFilePath[%s], dwError=%x",
             shownPath.c_str(), static_cast<unsigned>(r.errorNumber));
    return ERR_FILE_NOT_FOUND;
}

int32_t ReadImageFile(const std::string& strPath, const std::string& strBaseDir, const char* pszFunction,
                      std::vector<uint8_t>& out, uint32_t limit) {
    return ReadImageFileAt(platform::ResolvePathText(strPath, strBaseDir), strPath, pszFunction, out, limit);
}

int32_t ReadImageFileAt(const std::string& path, const std::string& shownPath, const char* pszFunction,
                        std::vector<uint8_t>& out, uint32_t limit) {
    // The numbers follow the order of ImageReadPoints: open 24, too large 35, memory 27, read 29.
    if (int32_t rc = LoadImageBytes(path, shownPath, limit, {pszFunction, 24, 35, 27, 29}, out); rc != 0)
        return rc;
    // LoadImageBytes sets no lower limit, so an empty file is refused here: 255 bytes fail, 256
    // pass.
    if (out.size() < kImageTableBytes) {
        LogError({pszFunction, 31},
                 "  FW file too short for a configuration table, strFWFilePath[%s], size=%lld, "
                 "need %u bytes",
                 shownPath.c_str(), static_cast<long long>(out.size()), kImageTableBytes);
        out.clear();
        return ERR_INVALID_PARAMETER;
    }
    return ERR_SUCCESS;
}

}  // namespace j45x
