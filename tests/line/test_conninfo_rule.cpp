// The station programs read the line database's connection string without
// the database client: they refuse exactly the strings j45x-line refuses
// (libpq's own parser), for a password in them or for not parsing.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "Database.h"
#include "StationRole.h"
#include "base/StationName.h"
#include "settings/Conninfo.h"

namespace j45x::line {
namespace {

TEST(ConninfoRule, TheStationProgramsRefuseWhatTheLineProgramRefuses) {
    const char* cases[] = {
        "",
        "host=/run/db dbname=line user=st1",
        "host=db password=secret",
        "password=secret",
        "host = db  password = 'se cret' ",
        "password=''",
        "password=",
        "host='db' password='it\\'s'",
        "dbname='line",
        "host",
        "=db",
        "host=db passfile=/etc/j45x/st1.pgpass",
        "application_name=password=x",
        "postgresql://st1@db/line",
        "postgresql://st1:secret@db/line",
        "postgres://st1:@db/line",
        "postgresql://db/line?user=st1&password=secret",
        "postgresql://db/line?user=st1&passfile=/x",
        "postgresql:///line?host=/run/db",
    };
    for (const char* text : cases) {
        const std::string line = CheckConninfo(text);
        const std::optional<bool> station = ConninfoHoldsPassword(text);
        SCOPED_TRACE(std::string("[") + text + "] j45x-line: " + (line.empty() ? "taken" : line));
        if (line.find("does not parse") != std::string::npos) EXPECT_FALSE(station.has_value());
        else if (line.find("password") != std::string::npos) EXPECT_EQ(station, std::optional<bool>(true));
        else EXPECT_EQ(station, std::optional<bool>(false));
    }
}

// The names the database's add-station takes are the names a station's tool
// configuration takes: the one rule, checked on both sides.
TEST(ConninfoRule, AddStationRefusesWhatTheToolConfigurationRefuses) {
    for (const std::string name : {std::string("st 1"), std::string("-st"), std::string("pg_st"),
                                   std::string(64, 's'), std::string("st/1")}) {
        EXPECT_NE(StationNameRefusal(name), "") << name;
        // No database needed: the name is refused before any connection.
        try {
            AddStation("host=/nonexistent dbname=x", name, "/nonexistent/pass");
            ADD_FAILURE() << name << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("not a station name"), std::string::npos) << name << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace j45x::line
