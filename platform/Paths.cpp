/*
 * Turns file names written for either platform into paths of this machine, and creates, extends or
 * replaces files on it. A lookup tidies the text, tries the exact path, and only then walks the
 * folders comparing names without case. Appending and atomic replacement both go through
 * FollowLinks first, so they act on the named file and leave the link alone, and a file they
 * create gets its permissions from NewFileMode. Replacement fills a temporary beside the target,
 * syncs it and renames it; a failure before the rename removes the temporary. No state is kept
 * between calls.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/Text.h"

namespace j45x::platform {

namespace fs = std::filesystem;

std::string ProgramDirectory() {
    std::error_code ec;
    // The kernel keeps this link to the running binary, so the answer does not depend on how the
    // program was started; the working directory is only the fallback.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec).string();
    return exe.parent_path().string();
}

bool IsAbsolutePathText(const std::string& strText) {
    return strText.find(':') != std::string::npos ||
           (!strText.empty() && (strText[0] == '/' || strText[0] == '\\'));
}

namespace {

std::string Normalised(const std::string& strText) {
    std::string s = strText;
    std::replace(s.begin(), s.end(), '\\', '/');
    // "C:/fw" names "/fw" here: there are no drives.
    if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') s.erase(0, 2);
    return s;
}

// The entry of dir whose name matches without regard to case, or name itself.
fs::path MatchInFolder(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    // An exact match wins, so where "Fw" and "fw" both exist each can still be named; the scan
    // below would take whichever comes first.
    if (fs::exists(dir / name, ec)) return dir / name;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (EqualIgnoringCase(it->path().filename().string(), name)) return it->path();
    }
    return dir / name;
}

}  // namespace

std::string ResolvePathText(const std::string& strText, const std::string& strBaseDir) {
    std::string s = Normalised(strText);
    // Whether the text is absolute is judged on the original, since Normalised has already dropped
    // the drive prefix: "C:" leaves nothing and becomes "/".
    fs::path exact = IsAbsolutePathText(strText) ? fs::path(s.empty() ? "/" : s) : fs::path(strBaseDir) / s;
    std::error_code ec;
    if (fs::exists(exact, ec)) return exact.string();
    // With base "/opt/st" and text "FW\Main.BIN", the walk looks up "opt", "st", "FW" and
    // "Main.BIN" in turn, each in the folder found so far, and may end at "/opt/st/fw/main.bin".
    fs::path resolved = exact.root_path();
    for (const fs::path& part : exact.relative_path()) {
        std::string name = part.string();
        if (name.empty() || name == ".") continue;
        resolved = name == ".." ? resolved / name : MatchInFolder(resolved, name);
    }
    return resolved.string();
}

std::string ConfiguredOrBeside(const std::string& strConfigured, const std::string& strName,
                               const std::string& strProgramDir) {
    if (strConfigured.empty()) return strProgramDir + "/" + strName;
    return ResolvePathText(strConfigured, strProgramDir);
}

bool IsReadWritableFile(const std::string& strPath) {
    struct stat st {};
    if (::stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // For root, access() grants writing whatever the mode says, so the owner-write bit has to be
    // tested by itself.
    if ((st.st_mode & S_IWUSR) == 0) return false;
    return ::access(strPath.c_str(), R_OK | W_OK) == 0;
}

bool IsOnReadOnlyFileSystem(const std::string& strPath) {
    struct statvfs vfs {};
    return ::statvfs(strPath.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    // write() may take fewer bytes than offered: if 4096 of 10000 go out, the next round offers
    // the remaining 5904 from offset 4096.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A rename is a change to the folder, so the folder needs its own fsync for the new name to
// survive a power cut. Failure is not reported: the new content is already in place.
void SyncFolder(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The replacement keeps the permissions of the file it replaces, so a
// settings file kept private stays private.
mode_t ModeFor(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return NewFileMode(target.string());
}

// Temporaries ".NAME.XXXXXX" that an earlier write of the same file left
// when it was interrupted (a killed process never reaches its unlink).
void RemoveLeftoverTemporaries(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".";
    std::error_code ec;
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkstemp fills exactly six characters. For "a.ini" the prefix ".a.ini." has 7, so only
        // names of 13 match; ".a.ini.bak.Ab12Cd", a temporary of "a.ini.bak", has 17 and is kept.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code kindEc;
        if (it->is_regular_file(kindEc) && !it->is_symlink(kindEc)) fs::remove(it->path(), kindEc);
    }
}

}  // namespace

// A folder shared through its group (set-group-ID and group-writable, as the
// installed data folder is) gives its new files to the group, writable, so the
// next operator can replace or extend them whatever umask the writer had.
unsigned NewFileMode(const std::string& strPath) {
    const fs::path parent = fs::path(strPath).parent_path();
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISGID) && (st.st_mode & S_IWGRP)) return 0664;
    return 0644;
}

int OpenForAppend(const std::string& strPath) {
    const std::string target = FollowLinks(strPath);
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    // O_EXCL shows that this call made the file, so fchmod never alters the mode of an existing
    // one. The file starts at 0600 and fchmod, which ignores the umask, then widens it.
    int fd = ::open(target.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        if (::fchmod(fd, NewFileMode(target)) == 0) return fd;
        ::close(fd);
        ::unlink(target.c_str());
        return -1;
    }
    if (errno != EEXIST) return -1;
    return ::open(target.c_str(), flags);
}

std::string FollowLinks(const std::string& strPath) {
    fs::path target = strPath;
    std::error_code ec;
    // The limit of 40 hops ends a circle of links.
    for (int hop = 0; hop < 40 && fs::is_symlink(target, ec); ++hop) {
        fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        // A relative link counts from the folder that holds it: "/opt/t/log" pointing to
        // "../data/log" gives "/opt/t/../data/log".
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target.string();
}

bool FileSync::Sync(int fd) const { return ::fsync(fd) == 0; }

bool WriteFileAtomically(const std::string& strPath, const std::string& strBytes, const FileSync& sync) {
    const fs::path target = FollowLinks(strPath);
    // Renaming over a device node, FIFO or folder would replace it with a file.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    RemoveLeftoverTemporaries(target);
    // The temporary sits in the target's folder because rename cannot cross file systems.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // The mode is set before the rename, so the target's name never shows the 0600 that mkstemp
    // gives.
    bool ok = WriteAll(fd, strBytes) && ::fchmod(fd, ModeFor(target)) == 0 && sync.Sync(fd);
    // close() stands first so that it runs even after a failure; its own error also counts as a
    // failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(name.data(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    SyncFolder(target.parent_path());
    return true;
}

bool CreatePrivateFile(const std::string& strPath, const std::string& strBytes) {
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The umask may only take bits away; 0600 stays exactly.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, strBytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // O_EXCL proved that this call created the file, so the unlink removes only its own partial
    // result.
    if (!ok) ::unlink(strPath.c_str());
    return ok;
}

}  // namespace j45x::platform
