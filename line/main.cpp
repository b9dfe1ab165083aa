// j45x-line: the line's side of the station records: the line database's
// schema and station roles, the uploader of a station's runs.jsonl, and the
// dashboard over the database. Messages go to standard error; the exit status
// is 0 on success, 2 for a refused command line, 1 for any other failure.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "LineCommands.h"

int main(int argc, char** argv) {
    CLI::App app{"J45x line: line database, record upload and dashboard"};
    app.require_subcommand(1);
    int exitStatus = 0;
    j45x::line::AddDatabaseCommands(app, exitStatus);
    j45x::line::AddServeCommand(app, exitStatus);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        std::cerr << "j45x-line: " << e.what() << "\n";
        return 1;
    }
    return exitStatus;
}
