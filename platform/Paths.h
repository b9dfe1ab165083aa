// File names that come from settings, the dialog or the command line.
//
// Settings files are written on stations of either platform: "\" separates
// folders, a drive prefix ("C:") marks an absolute path, and names match
// without regard to case as they do on a Windows file system.
#pragma once

#include <string>

namespace j45x::platform {

// The folder of the running program file, without a trailing separator.
std::string ProgramDirectory();

// True when the text is an absolute path: it contains ":" or begins with "/" or "\".
bool IsAbsolutePathText(const std::string& strText);

// The file the text names: "\" as separator, a drive prefix dropped, a
// relative text taken from strBaseDir. When that exact path does not exist,
// each component is looked up without regard to case (first match in
// directory order); the best-effort path is returned if nothing matches.
std::string ResolvePathText(const std::string& strText, const std::string& strBaseDir);

// A file the tool configuration may place: the configured path (relative to
// strProgramDir), or strName in strProgramDir when none is configured.
std::string ConfiguredOrBeside(const std::string& strConfigured, const std::string& strName,
                               const std::string& strProgramDir);

// An existing regular file that may be read and written. A file without its
// owner-write bit counts as read-only even for a privileged user, as the
// read-only attribute does on Windows.
bool IsReadWritableFile(const std::string& strPath);
// The file system holding the path (a file or folder that exists) is mounted
// read-only: nothing in it can be written, whatever the modes say.
bool IsOnReadOnlyFileSystem(const std::string& strPath);

// The file a path names once symbolic links are followed, so that a link
// beside the program (into the station's data folder, say) stays a link and
// the file it names is the one replaced or removed. A dangling link gives
// the path it names; a path that is not a link is returned as it is.
std::string FollowLinks(const std::string& strPath);

// The permissions of a new file at strPath: 0664 in a set-group-ID,
// group-writable folder (shared through its group), otherwise 0644.
unsigned NewFileMode(const std::string& strPath);

// Opens a file for reading and appending, through links, creating it with
// NewFileMode when it does not exist. The open never blocks (a FIFO does not
// wait for a reader); the caller checks what it opened. The descriptor, or -1
// with errno set.
int OpenForAppend(const std::string& strPath);

// Puts a written file's bytes on the disk before its writer says the file is
// written (fsync): a power cut afterwards leaves them there. The writers below
// take one so that a test, which cannot cut the power, can see each sync made;
// the program passes none and gets this one.
struct FileSync {
    virtual ~FileSync() = default;
    // True when the file's data and size reached the disk.
    virtual bool Sync(int fd) const;
};

// Writes bytes to strPath so that the file holds either its old content or the
// complete new content, never a part: a temporary file in the same folder is
// written, synced (sync) and renamed over the target. False on any failure;
// the old file is then left as it was. A target that exists and is not a
// regular file (device, FIFO, folder) is refused. Temporaries that an
// interrupted earlier write of the same file left are removed first.
// A symbolic link is written through: the file it names is replaced and the
// link stays. The new file keeps the old one's permissions; a file that did
// not exist gets NewFileMode.
bool WriteFileAtomically(const std::string& strPath, const std::string& strBytes, const FileSync& sync = FileSync{});

// Creates a new file readable and writable by its owner alone (0600) and
// writes the bytes, synced. An existing path (a file, a link, anything) is
// refused, never overwritten or followed: for a secret, such as a signing key.
bool CreatePrivateFile(const std::string& strPath, const std::string& strBytes);

}  // namespace j45x::platform
