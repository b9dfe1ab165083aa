/*
 * Defines the upload and status subcommands and fills in what their command lines leave out. Both
 * go through FillFromConfig, which loads the tool configuration only when the record or a needed
 * connection string is missing, and both derive the cursor's path from the record unless one is
 * given. RunUpload then has the cursor's place decided against the station's own files and hands
 * everything to an Uploader. RunStatus needs no connection string and measures the backlog from
 * record and cursor.
 */
#include "UploadCommands.h"

#include <iostream>
#include <memory>

#include "Backlog.h"
#include "Database.h"
#include "Uploader.h"
#include "image/KnownFiles.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "settings/ToolConfig.h"

namespace j45x::line {

namespace {

// An empty string means the option was not given; FillFromConfig and the two commands then put the
// default in its place.
struct RecordArgs {
    std::string config;
    std::string record;
    std::string cursor;
    bool audit = false;  // the audit record instead of the run record
};

// timeScale divides the uploader's pauses and time-outs: at 10, the first retry pause of 1000 ms
// lasts 100 ms.
struct UploadArgs {
    RecordArgs where;
    std::string db;
    bool follow = false;
    size_t batchLines = 20000;
    double timeScale = 1.0;
};

std::string ProgramFile(const std::string& name) { return platform::ProgramDirectory() + "/" + name; }

// A connection string value in single quotes, as libpq reads it back.
std::string QuotedValue(const std::string& value) {
    // Quotes keep a value with spaces in one piece, and a backslash goes before each quote or
    // backslash inside: /etc/it's becomes '/etc/it\'s'.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The tool configuration the command reads: --config, or beside the program.
std::string ConfigPath(const RecordArgs& where) {
    return where.config.empty() ? ProgramFile(kToolConfigName) : where.config;
}

// The tool configuration when it is needed: for what the command line does
// not give.
bool FillFromConfig(RecordArgs& where, std::string* db, std::string& error) {
    // A null db means that the caller needs no connection string. When nothing is missing, the
    // configuration is not opened, so a missing or broken one does not stop the command.
    if (!where.record.empty() && (db == nullptr || !db->empty())) return true;
    const std::string path = ConfigPath(where);
    ToolConfig config;
    if (!LoadToolConfig(path, config, error)) return false;
    if (where.record.empty())
        where.record = where.audit ? AuditRecordPathOf(config, platform::ProgramDirectory())
                                   : RunRecordPathOf(config, platform::ProgramDirectory());
    if (db != nullptr && db->empty()) {
        if (config.lineDatabase.empty()) {
            error = path + ": no line_database";
            return false;
        }
        *db = config.lineDatabase;
        // Added only to a connection string that comes from the configuration; one given with --db
        // is used as it stands.
        if (!config.lineDatabasePasswordFile.empty()) *db += " passfile=" + QuotedValue(config.lineDatabasePasswordFile);
    }
    return true;
}

void AddRecordOptions(CLI::App* cmd, RecordArgs& where) {
    cmd->add_option("--config", where.config, "The station's tool configuration (default: ZELJ45XMPTool.json beside the program)");
    cmd->add_option("--record", where.record, "The run record (default: the tool configuration's)");
    cmd->add_option("--cursor", where.cursor, "The upload's cursor (default: RECORD.cursor)");
    cmd->add_flag("--audit", where.audit,
                  "The station's audit record (default: the tool configuration's audit_record) instead of the run "
                  "record; its own cursor");
}

// Every file the station knows (image/KnownFiles.h) by the tool
// configuration the upload reads (its defaults when it cannot be read), and
// the record read: the cursor replaces none of them.
platform::ProtectedFiles StationFilesOf(const RecordArgs& where) {
    ToolConfig config;
    std::string ignored;
    // The result is ignored on purpose: this list is wanted even when the command line gave
    // everything and there is no readable configuration.
    ReadToolConfig(ConfigPath(where), config, ignored);
    platform::ProtectedFiles out = KnownFiles({platform::ProgramDirectory(), ConfigPath(where), &config, {}, {}});
    // Added separately, since --record may name a file that the configuration does not mention.
    out.AddKnown(where.record, where.audit ? platform::kKnownAuditRecord : platform::kKnownRunRecord);
    return out;
}

int RunUpload(UploadArgs& args) {
    std::string error;
    if (!FillFromConfig(args.where, &args.db, error)) {
        std::cerr << "j45x-line upload: " << error << "\n";
        return 1;
    }
    const std::string refused = CheckConninfo(args.db);
    if (!refused.empty()) {
        std::cerr << "j45x-line upload: " << refused << "\n";
        return 1;
    }
    UploadOptions options;
    options.conninfo = args.db;
    options.record = args.where.record;
    // RunStatus uses the same default, so both commands look at the same cursor when --cursor is
    // left out.
    const std::string cursor = args.where.cursor.empty() ? DefaultCursorPath(args.where.record) : args.where.cursor;
    // Decided once, before anything is sent: the file it leads to is the one
    // every commit replaces.
    platform::ProtectedFiles stationFiles = StationFilesOf(args.where);
    const platform::WriteDecision place = platform::DecideWrite(cursor, stationFiles);
    if (!place.Allowed()) {
        std::cerr << "j45x-line upload: will not write the cursor " << cursor << ": " << place.why
                  << "; nothing was uploaded\n";
        return 1;
    }
    options.cursor = place.target;
    // Moved only now, after DecideWrite has used it; the uploader passes the list along each time
    // it saves the cursor.
    options.stationFiles = std::move(stationFiles);
    options.batchLines = args.batchLines;
    options.follow = args.follow;
    options.timeScale = args.timeScale;
    // For tests, as POINT:COUNT: "sent:2" makes the uploader kill itself the second time it
    // reaches the point "sent".
    if (const char* kill = std::getenv("J45X_LINE_KILL_AT")) options.killAt = kill;
    Uploader uploader(options, std::cerr);
    const int status = uploader.Run();
    // Shown only after a single run that succeeded. A backlog that cannot be measured is left out
    // silently and does not change the exit status.
    Backlog backlog;
    if (status == 0 && !args.follow && MeasureBacklog(options.record, options.cursor, backlog, error))
        std::cout << BacklogToText(options.record, backlog);
    return status;
}

int RunStatus(RecordArgs& where, bool json) {
    std::string error;
    if (!FillFromConfig(where, nullptr, error)) {
        std::cerr << "j45x-line status: " << error << "\n";
        return 1;
    }
    const std::string cursor = where.cursor.empty() ? DefaultCursorPath(where.record) : where.cursor;
    Backlog backlog;
    if (!MeasureBacklog(where.record, cursor, backlog, error)) {
        std::cerr << "j45x-line status: " << error << "\n";
        return 1;
    }
    std::cout << (json ? BacklogToJson(where.record, backlog).dump() + "\n" : BacklogToText(where.record, backlog));
    return 0;
}

}  // namespace

// The callbacks run after this function has returned, so they share ownership of the structs that
// the options write into; exitStatus is only referred to and must live as long as app is parsed.
void AddUploadCommands(CLI::App& app, int& exitStatus) {
    auto up = std::make_shared<UploadArgs>();
    CLI::App* upload = app.add_subcommand("upload", "Upload the station's run record into the line database");
    AddRecordOptions(upload, up->where);
    upload->add_option("--db", up->db, "Connection string (libpq; no password) (default: the tool configuration's line_database)");
    upload->add_flag("--follow", up->follow, "Keep going: upload new lines as they come, retry while the server is away");
    upload->add_option("--batch-lines", up->batchLines, "Lines per transaction at most (and at most 8 MB of the record)")
        ->check(CLI::Range(1, 1000000));
    upload->add_option("--time-scale", up->timeScale, "Pauses last 1/SCALE of their time (for tests)")
        ->check(CLI::Range(0.001, 100000.0));
    upload->callback([up, &exitStatus] { exitStatus = RunUpload(*up); });

    // An object of its own, so that options given to one subcommand do not show up in the other.
    auto st = std::make_shared<RecordArgs>();
    auto json = std::make_shared<bool>(false);
    CLI::App* status = app.add_subcommand("status", "Show the upload's backlog and its last success");
    AddRecordOptions(status, *st);
    status->add_flag("--json", *json, "One JSON object");
    status->callback([st, json, &exitStatus] { exitStatus = RunStatus(*st, *json); });
}

}  // namespace j45x::line
