// j45xctl set-unlock-password: sets the dialog's unlock password. The new
// password is read twice without echo and only its hash is stored, in the
// tool configuration's unlock_password_hash; every other field is kept.
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "hw/Utility.h"
#include "platform/Paths.h"
#include "run/AuditRecord.h"
#include "settings/ToolConfig.h"

namespace j45x::ctl {

namespace {

// A line of standard input with the terminal's echo off while it is typed.
bool ReadHidden(const char* prompt, std::string& out) {
    // With input from a pipe or a file there is no echo to switch off, so the terminal calls are
    // skipped and the line is simply read.
    bool tty = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        // Only the echo flag changes; line editing stays as the user has it. TCSAFLUSH also drops
        // what was typed before the prompt, so stray keys do not become part of the password.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::cerr << prompt << std::flush;
    bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed either, so the line is ended here.
        std::cerr << "\n";
    }
    return ok;
}

// The bytes are overwritten before clear(), which only resets the length and would leave them in
// the buffer. sodium_memzero is used because a compiler may drop a plain memset of memory that is
// not read again.
void Wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
    s.clear();
}

// Every refusal sets a status instead of returning, so that control always reaches the two Wipe
// calls at the end.
int SetUnlockPassword(const CommonOptions& options) {
    std::string path = options.strConfig.empty() ? CUtility(platform::ProgramDirectory()).ProgramPath(kToolConfigName)
                                                 : options.strConfig;
    std::string first, second;
    int status = 0;
    if (!ReadHidden("New unlock password: ", first) || !ReadHidden("Again: ", second)) {
        std::cerr << "No password read; nothing changed\n";
        status = ExitStatusOf(ERR_INVALID_PARAMETER);
    } else if (first != second) {
        std::cerr << "The two entries differ; nothing changed\n";
        status = ExitStatusOf(ERR_INVALID_PARAMETER);
    } else if (first.empty() || first.size() > kUnlockPasswordMax) {
        std::cerr << "The password must have 1 to " << kUnlockPasswordMax
                  << " characters (the login field takes no more); nothing changed\n";
        status = ExitStatusOf(ERR_INVALID_PARAMETER);
    } else if (first.find_first_of(" \t") == 0 || first.find_last_of(" \t") == first.size() - 1) {
        // The empty password has to be ruled out before this test: for an empty string size() - 1
        // wraps round to npos, which is also what find_last_of returns, and the wrong message
        // would appear. For "ab " the last blank is at 2, equal to 3 - 1, so it is refused.
        std::cerr << "The login trims blanks at either end, so such a password could never be typed; "
                     "nothing changed\n";
        status = ExitStatusOf(ERR_INVALID_PARAMETER);
    } else {
        std::string hash = HashUnlockPassword(first);
        std::string error;
        // An empty hash is the sign of failure and must not reach the configuration.
        if (hash.empty()) {
            std::cerr << "The password could not be hashed; nothing changed\n";
            status = ExitStatusOf(ERR_IO);
        } else if (!StoreUnlockPasswordHash(path, hash, ProtectedFilesFor(options), error)) {
            std::cerr << error << "\n";
            status = ExitStatusOf(ERR_IO);
        } else {
            std::cout << "Unlock password set in " << path << "\n";
            // The configuration just written names the record; never the hash.
            ToolConfig config;
            std::string ignored;
            // A load error is left unreported, since the password is already stored by now. For
            // the same reason a failed audit entry only brings a message and the status stays 0.
            LoadToolConfig(path, config, ignored);
            if (!AppendAudit(config, platform::ProgramDirectory(), "j45xctl", kAuditPasswordSet, {{"config", path}}))
                std::cerr << "Cannot append to the audit record "
                          << AuditRecordPathOf(config, platform::ProgramDirectory()) << "\n";
        }
    }
    Wipe(first);
    Wipe(second);
    return status;
}

}  // namespace

void AddPasswordCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    CLI::App* cmd = app.add_subcommand("set-unlock-password",
                                       "Set the dialog's unlock password (1-7 characters, any case): read twice "
                                       "without echo, only its hash is stored");
    cmd->callback([&options, &exitStatus] { exitStatus = SetUnlockPassword(options); });
}

}  // namespace j45x::ctl
