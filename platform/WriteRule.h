// The one rule for every file a program writes: command-line outputs, the
// simulated station's statistics and state files, the run record, Result.log
// and the configured ROM.
//
// A write changes the file its path leads to once every link is followed, so
// the rule judges that final target: it must be a regular file (or not exist
// yet, in a folder that does), writable by the caller, and none of the files
// the writer's callers know: the station's files, the program's own file and
// its tool configuration, and every file the station knows by its kind (the
// run record, the settings, ...), of which only a writer of that same kind
// may write its own. The running program's file is always protected; the
// layers add what they know. A program that runs with more rights than its
// user (root, or a set-user-ID program) writes through no link that another
// user owns or that sits in a folder another user owns: such a link may have
// been planted to make it replace a file of its choice.
#pragma once

#include <string>
#include <vector>

namespace j45x::platform {

// Files no writer may replace, each with whose it is ("the simulated
// station's", "the program's") for the refusal's message.
class ProtectedFiles {
public:
    void AddFile(const std::string& path, const std::string& owner);
    // Every file inside the folder (and its subfolders).
    void AddFolder(const std::string& path, const std::string& owner);
    // A file the station knows, by its kind ("the run record"): only an
    // output of that kind may be written there (DecideWrite's kind).
    void AddKnown(const std::string& path, const std::string& kind);
    // Every file inside the folder, of that kind.
    void AddKnownFolder(const std::string& path, const std::string& kind);
    void Add(const ProtectedFiles& other);
    bool Empty() const { return m_entries.empty(); }

    struct Entry {
        std::string path;
        bool bFolder = false;
        std::string owner;
        std::string kind;  // empty: a file no writer may replace
    };
    const std::vector<Entry>& Entries() const { return m_entries; }

private:
    std::vector<Entry> m_entries;
};

inline constexpr char kStationOwner[] = "the simulated station's";
inline constexpr char kProgramOwner[] = "the program's";

// The kinds of file the station knows (ProtectedFiles::AddKnown), as a
// refusal names them.
inline constexpr char kKnownRunRecord[] = "the run record";
inline constexpr char kKnownAuditRecord[] = "the audit record";
inline constexpr char kKnownResultLog[] = "the verdict file Result.log";
inline constexpr char kKnownConfigRom[] = "the configured image Config_NewRom.rom";
inline constexpr char kKnownSettings[] = "a settings file of the station";
inline constexpr char kKnownBaseFile[] = "the base firmware file of the settings";
inline constexpr char kKnownProgram[] = "a program of the station";
inline constexpr char kKnownToolConfig[] = "the tool configuration";
inline constexpr char kKnownRelease[] = "a file of an installed release";
inline constexpr char kKnownSerials[] = "the serials file Serials.txt";
inline constexpr char kKnownPasswordFile[] = "the line database password file";

enum class WriteOrigin {
    kProgram,      // a file the program names itself or takes from its settings
    kCommandLine,  // an output named on the command line: its mode bits hold even for root
};

// Why a target was refused, by class: the exit status a command ends with
// follows it (a missing folder is a file that cannot be written; the rest
// are refused outputs).
enum class WriteRefusal {
    kNone,
    kNoName,       // empty path
    kNoFolder,     // the folder it would be created in does not exist
    kNotRegular,   // a directory, device, FIFO or socket
    kNotWritable,  // read-only, or the caller may not write it or its folder
    kProtected,    // one of the files the writer was told to leave alone
    kPlantedLink,  // with more rights: a link another user may have planted
};

struct WriteDecision {
    std::string target;  // the file a write would change: links followed, absolute
    WriteRefusal refusal = WriteRefusal::kNone;
    std::string why;  // "a device", "it is one of the program's own files", ...
    bool Allowed() const { return refusal == WriteRefusal::kNone; }
};

// Decides whether path may be written (replaced, appended to or created) as
// an output of the kind given (empty: of no kind the station knows).
WriteDecision DecideWrite(const std::string& path, const ProtectedFiles& protect,
                          WriteOrigin origin = WriteOrigin::kProgram, const std::string& kind = {});

// The process has more rights than the user who started it: it runs as root,
// or its effective user is not its real one.
bool RunsWithMoreRights();

// The running program's file, links followed.
std::string RunningProgramFile();

// WriteFileAtomically on the decided target; false with why when the rule
// refuses it or the write fails.
bool WriteFileChecked(const std::string& path, const std::string& bytes, const ProtectedFiles& protect,
                      std::string& why, WriteOrigin origin = WriteOrigin::kProgram, const std::string& kind = {});

// OpenForAppend on the decided target: the descriptor of a regular file, or
// -1 with why.
int OpenForAppendChecked(const std::string& path, const ProtectedFiles& protect, std::string& why,
                         const std::string& kind = {});

}  // namespace j45x::platform
