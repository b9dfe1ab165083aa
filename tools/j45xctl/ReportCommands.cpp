// report: the station summary of a run record; and the record lines that
// update and check write for what they did.
#include <iostream>

#include "Commands.h"
#include "base/ErrorCodes.h"
#include "run/RunRecord.h"

namespace j45x::ctl {

namespace {

struct ReportArgs {
    std::string strFile;
    bool bJson = false;
};

int RunReport(const CommonOptions& options, const ReportArgs& args) {
    std::string path = args.strFile;
    if (path.empty())
        if (int rc = RunRecordPathFor(options, path)) return rc;
    size_t skipped = 0;
    std::string error;
    std::vector<nlohmann::json> lines = ReadRecordLines(path, skipped, &error);
    // A record that cannot be read is no station without runs.
    if (!error.empty()) {
        std::cerr << error << "\n";
        return ExitStatusOf(ERR_FILE_NOT_FOUND);
    }
    StationSummary summary = SummariseRecord(lines);
    summary.skippedLines = skipped;
    if (args.bJson) std::cout << SummaryToJson(summary).dump(2) << "\n";
    else std::cout << "run record " << path << "\n" << SummaryToText(summary);
    return 0;
}

}  // namespace

void AddReportCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    auto args = std::make_shared<ReportArgs>();
    auto* report = app.add_subcommand("report", "Summarise the run record: runs, cards, pass rate, failures, "
                                                "step durations and images used");
    report->add_option("file", args->strFile, "Run record (default: the tool configuration's, or runs.jsonl "
                                              "beside the program)");
    report->add_flag("--json", args->bJson, "Print the summary as JSON");
    report->callback([&options, &exitStatus, args] { exitStatus = RunReport(options, *args); });
}

}  // namespace j45x::ctl
