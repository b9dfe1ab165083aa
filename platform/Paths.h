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

// An existing regular file that may be read and written. A file without its
// owner-write bit counts as read-only even for a privileged user, as the
// read-only attribute does on Windows.
bool IsReadWritableFile(const std::string& strPath);

// Writes bytes to strPath so that the file holds either its old content or the
// complete new content, never a part: a temporary file in the same folder is
// written, flushed to disk and renamed over the target. False on any failure;
// the old file is then left as it was. A target that exists and is not a
// regular file (device, FIFO, folder) is refused. Temporaries that an
// interrupted earlier write of the same file left are removed first.
bool WriteFileAtomically(const std::string& strPath, const std::string& strBytes);

}  // namespace j45x::platform
