// init-db, add-station, upload, status.
#include <iostream>
#include <memory>
#include <stdexcept>

#include "Database.h"
#include "LineCommands.h"
#include "Migrations.h"
#include "StationRole.h"
#include "UploadCommands.h"

namespace j45x::line {

namespace {

// Months of cards partitions init-db makes ahead of this one.
constexpr int kMonthsAhead = 3;

// Filled by CLI11 during parsing, before RunInitDb reads it; migrations left empty makes
// MigrationsFolder pick the folder.
struct InitDbArgs {
    std::string db;
    std::string migrations;
};

struct AddStationArgs {
    std::string name;
    std::string db;
    std::string passwordFile;
};

int RunInitDb(const InitDbArgs& args) {
    try {
        // Read before the connection is opened, so two files of one number fail the command with
        // the database untouched.
        const std::vector<Migration> migrations = FindMigrations(MigrationsFolder(args.migrations));
        auto conn = Connect(args.db);
        const int applied = ApplyMigrations(*conn, migrations, std::cout);
        // Comes after the migrations because the partitions belong to the cards table their schema
        // holds. It runs even when applied is 0, so a repeated init-db still asks for the coming
        // months.
        CreateMonthsAhead(*conn, kMonthsAhead);
        std::cout << DescribeConninfo(args.db) << ": schema at " << migrations.back().name << " ("
                  << applied << " applied now)\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "j45x-line init-db: " << DescribeConninfo(args.db) << ": " << e.what() << "\n";
        return 1;
    }
}

int RunAddStation(const AddStationArgs& args) {
    try {
        // With no file given, station bench1 gets bench1.pgpass, relative to the working
        // directory.
        const std::string file = args.passwordFile.empty() ? args.name + ".pgpass" : args.passwordFile;
        const StationRole role = AddStation(args.db, args.name, file);
        // Goes to stderr so that stdout carries just the configuration text and its heading; this
        // message names the password's file, not the password.
        std::cerr << "station " << role.name << ": role " << role.outcome << ", password in " << role.passwordFile
                  << "\n";
        std::cout << "Add to the station's tool configuration (install the password file readable by root\n"
                     "and the uploader only, and set the server's host name for verify-full):\n"
                  << StationConfigText(args.db, role);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "j45x-line add-station: " << args.name << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

void AddDatabaseCommands(CLI::App& app, int& exitStatus) {
    // Shared ownership keeps the struct alive after this function returns: add_option holds
    // references to its fields, and the callback runs only at parse time. exitStatus is captured
    // by reference, so the caller's variable has to outlive the parse.
    auto init = std::make_shared<InitDbArgs>();
    CLI::App* initDb = app.add_subcommand("init-db", "Create or upgrade the line database's schema");
    initDb->add_option("--db", init->db, "Connection string (libpq) of the database's owner")->required();
    initDb->add_option("--migrations", init->migrations, "Folder of the migration files (default: the installed ones)");
    initDb->callback([init, &exitStatus] { exitStatus = RunInitDb(*init); });

    auto add = std::make_shared<AddStationArgs>();
    CLI::App* addStation = app.add_subcommand("add-station", "Create a station's database role (insert only, own rows)");
    addStation->add_option("name", add->name, "The station's station_id")->required();
    addStation->add_option("--db", add->db, "Connection string (libpq) of the database's owner")->required();
    addStation->add_option("--password-file", add->passwordFile,
                           "Where to write the new password (a new file, mode 0600; default NAME.pgpass)");
    addStation->callback([add, &exitStatus] { exitStatus = RunAddStation(*add); });

    AddUploadCommands(app, exitStatus);
}

}  // namespace j45x::line
