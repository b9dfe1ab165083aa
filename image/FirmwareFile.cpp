// CUtility's firmware file services: reading an image file whole and the file
// check.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ImageFile.h"
#include "image/ImageTable.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x {

int32_t CUtility::bOpenFWBinFile(const std::string& strFWFilePath, uint8_t* pDest, uint32_t dwDestSize) {
    return LoadFwBinFile(platform::ResolvePathText(strFWFilePath, m_strProgramDir), strFWFilePath, pDest,
                         dwDestSize);
}

int32_t CUtility::LoadFwBinFile(const std::string& path, const std::string& shownPath, uint8_t* pDest,
                                uint32_t dwDestSize) {
    // The run's buffer holds dwDestSize bytes: a longer file is refused whole.
    std::vector<uint8_t> bytes;
    const ImageReadPoints points{"CUtility::bOpenFWBinFile", 41, 47, 52, 58};
    if (int32_t rc = LoadImageBytes(path, shownPath, dwDestSize, points, bytes); rc != 0) return rc;
    dwFWFileSize = static_cast<uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(pDest, bytes.data(), bytes.size());
    return ERR_SUCCESS;
}

// A file that is there but is not a regular file, or sits in a folder that
// cannot be written (a read-only file system), is named as such, not as
// missing.
std::string FileRefusalText(const std::string& strPath, const std::string& resolved) {
    // No name at all (the path ends in the folder) is a missing file.
    const bool bNamed = !strPath.empty() && strPath.back() != '/' && strPath.back() != '\\';
    struct stat st {};
    if (bNamed && ::stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return strPath + ": " + platform::FileKindText(st.st_mode) + ", not a file that can be read";
    if (platform::IsOnReadOnlyFileSystem(resolved))
        return "The folder " + std::filesystem::path(resolved).parent_path().string() +
               " cannot be written (read-only file system): " + strPath;
    return strPath + " File/Path is not exist";
}

std::string CUtility::FileAccessRefusal(const std::string& strPath) const {
    return FileRefusalText(strPath, platform::ResolvePathText(strPath, m_strProgramDir));
}

bool CUtility::bCheckFileAccess(bool bShowMessage, const std::string& strPath, IMessageSink* pMessages) {
    std::string resolved = platform::ResolvePathText(strPath, m_strProgramDir);
    bool ok = platform::IsReadWritableFile(resolved);
    if (!ok && bShowMessage && pMessages != nullptr) pMessages->ShowMessage(FileRefusalText(strPath, resolved));
    return ok;
}

}  // namespace j45x
