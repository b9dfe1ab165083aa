/*
 * Decides whether a path may be written, and writes or opens it only after a yes. DecideWrite
 * resolves the path to its final target and raises objections in a fixed order: planted links when
 * the process has raised rights, then the protected entries, then the existing file's kind and
 * permissions or, for a new file, its folder. The first objection ends the decision with a reason.
 * WriteFileChecked and OpenForAppendChecked then use the target held in the decision instead of
 * the caller's path, so they act on the name that was judged.
 */
#include "platform/WriteRule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x::platform {

namespace fs = std::filesystem;

// The four methods that add a path fill either the owner or the kind, not both. An entry with an
// owner refuses every writer; one with a kind lets a writer of that same kind pass in DecideWrite.
void ProtectedFiles::AddFile(const std::string& path, const std::string& owner) {
    if (!path.empty()) m_entries.push_back({path, false, owner, ""});
}

void ProtectedFiles::AddFolder(const std::string& path, const std::string& owner) {
    if (!path.empty()) m_entries.push_back({path, true, owner, ""});
}

void ProtectedFiles::AddKnown(const std::string& path, const std::string& kind) {
    if (!path.empty()) m_entries.push_back({path, false, "", kind});
}

void ProtectedFiles::AddKnownFolder(const std::string& path, const std::string& kind) {
    if (!path.empty()) m_entries.push_back({path, true, "", kind});
}

void ProtectedFiles::Add(const ProtectedFiles& other) {
    m_entries.insert(m_entries.end(), other.m_entries.begin(), other.m_entries.end());
}

namespace {

// The path with every link followed, the last one too even when it dangles
// (the write would create the file it names), absolute and without "..".
fs::path FinalTarget(const std::string& path) {
    std::error_code ec;
    fs::path followed = fs::absolute(FollowLinks(path), ec);
    // Links and ".." in the folder part are resolved even where its tail does not exist yet, so
    // different spellings of a path compare equal: from "/opt/st", "logs/../a.log" becomes
    // "/opt/st/a.log" when "logs" is a plain folder.
    fs::path parent = fs::weakly_canonical(followed.parent_path(), ec);
    if (ec) return followed.lexically_normal();
    return parent / followed.filename();
}

// Whole components are compared, not characters, so "/data/log2/x" is not inside "/data/log".
bool Inside(const fs::path& target, const fs::path& folder) {
    auto t = target.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
        if (f->empty()) continue;  // a trailing separator
        if (t == target.end() || *t != *f) return false;
    }
    return t != target.end();
}

bool IsProtected(const fs::path& target, const ProtectedFiles::Entry& entry) {
    const fs::path own = FinalTarget(entry.path);
    if (entry.bFolder) {
        std::error_code ec;
        // The second test compares the folders' identity on disk, which catches a parent folder
        // reached under another name, such as a bind mount.
        return Inside(target, own) || fs::equivalent(target.parent_path(), own, ec);
    }
    // Equal paths settle the case of a protected file that does not exist yet and so has no
    // identity on disk to compare.
    return target == own || SameFile(target.string(), own.string());
}

bool InGroup(gid_t gid) {
    // getgroups need not list the effective group, so it is tested separately.
    if (gid == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
    const int n = groups.empty() ? 0 : ::getgroups(count, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

// What the mode bits give the caller's class, as they would an unprivileged
// process: a root-owned 0444 file or another user's 0644 file is not root's
// to overwrite from the command line.
bool ModeBitsLetWrite(const struct stat& st) {
    // As in the kernel, the first class that fits decides alone. For a 0664 file of user 1000,
    // user 1001 may write as a member of its group and may not otherwise; an owner without the
    // owner bit is refused even if others may write.
    if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
    if (InGroup(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

WriteDecision Refuse(WriteDecision d, WriteRefusal refusal, std::string why) {
    d.refusal = refusal;
    d.why = std::move(why);
    return d;
}

std::string OwnerText(uid_t uid) { return "user " + std::to_string(uid); }

// The effective user counts: under sudo that is root, so files of the person who invoked it belong
// to another user here.
bool OwnedByUs(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The first folder of the path (from the root down) that another user owns;
// empty when none does.
std::string FolderOfAnotherUser(const fs::path& path) {
    // The path grows by one part per round: for "/a/b/c" the folders tested are "/", "/a" and
    // "/a/b".
    fs::path folder;
    for (const fs::path& part : path.parent_path()) {
        folder /= part;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && !OwnedByUs(st.st_uid))
            return "the folder " + folder.string() + " belongs to " + OwnerText(st.st_uid);
    }
    return {};
}

// Why a link on the way to the file may have been planted by another user:
// the link is theirs, or a folder it sits in is. Empty when no link is, or
// none was met.
std::string PlantedLink(const std::string& path) {
    std::error_code ec;
    fs::path at = fs::absolute(path, ec).lexically_normal();
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        // lstat looks at the link itself, where stat would report the owner of the file behind it.
        // In a chain of links each one is tested before it is followed, and the first name that is
        // not a link ends the walk.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
        if (!OwnedByUs(st.st_uid)) return "the link " + at.string() + " belongs to " + OwnerText(st.st_uid);
        if (std::string folder = FolderOfAnotherUser(at); !folder.empty())
            return "the link " + at.string() + " is in a folder of another user (" + folder + ")";
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) return {};
        at = (next.is_absolute() ? next : at.parent_path() / next).lexically_normal();
    }
    return {};
}

WriteDecision JudgeExisting(WriteDecision d, const struct stat& st, WriteOrigin origin) {
    if (!S_ISREG(st.st_mode)) return Refuse(std::move(d), WriteRefusal::kNotRegular, FileKindText(st.st_mode));
    // Without its owner-write bit a file is read-only, as the attribute is on
    // Windows, even for a privileged user.
    if ((st.st_mode & S_IWUSR) == 0) return Refuse(std::move(d), WriteRefusal::kNotWritable, "it is read-only");
    // Root passes the access() test below whatever the bits say, so for a path from the command
    // line the bits are read directly.
    if (origin == WriteOrigin::kCommandLine && !ModeBitsLetWrite(st))
        return Refuse(std::move(d), WriteRefusal::kNotWritable, "its mode bits do not let this user write it");
    // This catches what the mode bits do not show, such as a file system mounted read-only.
    if (::access(d.target.c_str(), W_OK) != 0)
        return Refuse(std::move(d), WriteRefusal::kNotWritable, "no permission to write it");
    return d;
}

WriteDecision JudgeNew(WriteDecision d) {
    const fs::path folder = fs::path(d.target).parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Refuse(std::move(d), WriteRefusal::kNoFolder, "the folder " + folder.string() + " does not exist");
    // Creating a file needs write and search permission on its folder, hence both flags.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return Refuse(std::move(d), WriteRefusal::kNotWritable, "no permission to create a file in " + folder.string());
    return d;
}

}  // namespace

std::string RunningProgramFile() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// The second comparison covers a set-user-ID program whose effective user is not root.
bool RunsWithMoreRights() { return ::geteuid() == 0 || ::geteuid() != ::getuid(); }

WriteDecision DecideWrite(const std::string& path, const ProtectedFiles& protect, WriteOrigin origin,
                          const std::string& kind) {
    WriteDecision d;
    if (path.empty()) return Refuse(std::move(d), WriteRefusal::kNoName, "no file name");
    const fs::path target = FinalTarget(path);
    d.target = target.string();
    // PlantedLink gets the caller's path, because the links to be examined are already resolved
    // away in target.
    if (RunsWithMoreRights())
        if (std::string planted = PlantedLink(path); !planted.empty())
            return Refuse(std::move(d), WriteRefusal::kPlantedLink, planted + ", who may have planted it");
    // The entries are copied so that the running program's own file can be added for each decision
    // without changing the caller's list.
    ProtectedFiles all = protect;
    all.AddFile(RunningProgramFile(), kProgramOwner);
    for (const ProtectedFiles::Entry& entry : all.Entries()) {
        // Only this entry is passed over: if another entry covers the same file, the write is
        // still refused. A writer that gives no kind skips nothing.
        if (!entry.kind.empty() && entry.kind == kind) continue;  // the writer's own file
        if (!IsProtected(target, entry)) continue;
        return Refuse(std::move(d), WriteRefusal::kProtected,
                      entry.kind.empty() ? "it is one of " + entry.owner + " own files" : "it is " + entry.kind);
    }
    struct stat st {};
    if (::stat(d.target.c_str(), &st) == 0) return JudgeExisting(std::move(d), st, origin);
    // ENOTDIR means that a file stands where the path needs a folder; JudgeNew then refuses it
    // with kNoFolder.
    if (errno == ENOENT || errno == ENOTDIR) return JudgeNew(std::move(d));
    return Refuse(std::move(d), WriteRefusal::kNotWritable, std::strerror(errno));
}

bool WriteFileChecked(const std::string& path, const std::string& bytes, const ProtectedFiles& protect,
                      std::string& why, WriteOrigin origin, const std::string& kind) {
    const WriteDecision d = DecideWrite(path, protect, origin, kind);
    if (!d.Allowed()) {
        why = d.why;
        return false;
    }
    if (WriteFileAtomically(d.target, bytes)) return true;
    why = std::string("the write failed (") + std::strerror(errno) + ")";
    return false;
}

int OpenForAppendChecked(const std::string& path, const ProtectedFiles& protect, std::string& why,
                         const std::string& kind) {
    // The origin is fixed to kProgram, so JudgeExisting leaves out its test of the mode bits by
    // class for appends.
    const WriteDecision d = DecideWrite(path, protect, WriteOrigin::kProgram, kind);
    if (!d.Allowed()) {
        why = d.why;
        return -1;
    }
    const int fd = OpenForAppend(d.target);
    struct stat st {};
    // The path may name something else by the time it is opened, so the descriptor itself is
    // checked. A FIFO gets this far because OpenForAppend does not block, and is then closed and
    // refused.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    why = fd < 0 ? std::string("cannot be opened (") + std::strerror(errno) + ")" : "not a regular file";
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace j45x::platform
