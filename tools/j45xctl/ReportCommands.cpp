// report: the station summary of a run record; and the record lines that
// update and check write for what they did.
#include <iostream>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "run/RecordReport.h"
#include "run/RunRecord.h"

namespace j45x::ctl {

namespace {

// Filled in by the option parser and read when the report callback runs; an empty strFile or
// strSerial means the option was not given.
struct ReportArgs {
    std::string strFile;
    std::string strSerial;
    bool bJson = false;
};

// Every record of one serial on this station, oldest first.
int PrintSerialHistory(const CommonOptions& options, const std::string& path, const ReportArgs& args) {
    const std::string stationId = StationIdFor(options);
    // Dumping the serial as JSON adds the quotes and escapes it has inside a record line. The text
    // filter for AB1 then looks for "AB1" with its quotes, so a line holding only "AB12" is passed
    // over.
    const std::string quoted = nlohmann::json(args.strSerial).dump();
    size_t skipped = 0;
    const std::vector<nlohmann::json> lines =
        ReadRecordLines(path, skipped, [&](const std::string& text) { return text.find(quoted) != std::string::npos; });
    // The filter only finds the quoted text somewhere in a line, perhaps in another field, so the
    // serial and station are handed on here for the actual selection.
    const std::vector<nlohmann::json> history = SerialHistory(lines, args.strSerial, stationId);
    if (args.bJson) std::cout << nlohmann::json(history).dump(2) << "\n";
    else std::cout << "run record " << path << ", station " << stationId << "\n"
                   << SerialHistoryToText(args.strSerial, history);
    return 0;
}

int RunReport(const CommonOptions& options, const ReportArgs& args) {
    std::string path = args.strFile;
    if (path.empty())
        if (int rc = RunRecordPathFor(options, path)) return rc;
    // A serial replaces the summary altogether; the path chosen above serves both outputs.
    if (!args.strSerial.empty()) return PrintSerialHistory(options, path, args);
    size_t skipped = 0;
    std::string error;
    std::vector<nlohmann::json> lines = ReadRecordLines(path, skipped, {}, &error);
    // A record that cannot be read is no station without runs.
    if (!error.empty()) {
        std::cerr << error << "\n";
        return ExitStatusOf(ERR_FILE_NOT_FOUND);
    }
    StationSummary summary = SummariseRecord(lines);
    // SummariseRecord sees only the lines that were returned, so the reader's count of skipped
    // ones has to be carried over by hand.
    summary.skippedLines = skipped;
    if (args.bJson) std::cout << SummaryToJson(summary).dump(2) << "\n";
    else std::cout << "run record " << path << "\n" << SummaryToText(summary);
    return 0;
}

}  // namespace

void AddReportCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    // Shared ownership keeps the arguments alive after this function returns: the parser writes
    // into them later, and the callback holds its own pointer.
    auto args = std::make_shared<ReportArgs>();
    auto* report = app.add_subcommand("report", "Summarise the run record: runs, cards, pass rate, failures, "
                                                "step durations and images used");
    report->add_option("file", args->strFile, "Run record (default: the tool configuration's, or runs.jsonl "
                                              "beside the program)");
    report->add_flag("--json", args->bJson, "Print the summary as JSON");
    report->add_option("--serial", args->strSerial,
                       "Print that serial's history on this station instead: every record, oldest first, with "
                       "its steps and verdicts");
    // options and exitStatus are captured by reference, so the caller must keep both alive until
    // parsing has run the callback.
    report->callback([&options, &exitStatus, args] { exitStatus = RunReport(options, *args); });
}

}  // namespace j45x::ctl
