// A generated line in a database of the test's own, and the dashboard
// serving it with a read-only role.
//
// The line: 20 stations ST01..ST20 with slots A-D, three images, four flash
// parts, 2,000 cards over the last 10 days (two records per serial, on
// different stations), failures at write, verify and a loopback step. ST20
// has sent nothing for more than 4 hours; every other station sent a record
// within the last two minutes. One failed card of ST03 carries a hostile
// serial (kHostileSerial) and is the line's latest failure.
#pragma once

#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <iostream>

#include "Child.h"
#include "LineFixture.h"

namespace j45x::test {

inline const std::string kHostileSerial = "\"><img src=x onerror=alert(1)>";
constexpr int64_t kSilentAfter = 3600;

inline const char* const kGenerateLine = R"(
SELECT j45x_cards_month(now() - interval '11 days'), j45x_cards_month(now());
INSERT INTO cards (record_id, run_id, schema_version, station_id, line, slot, serial, controller, location,
                   vendor_id, device_id, link_gen, flash_part, image_name, image_size, image_sha256, mode,
                   pass, code, code_text, attempts, started, ended, host, version, operator, steps)
SELECT gen_random_uuid(), gen_random_uuid(), 2, st, 'L1', chr(65 + i % 4), 'SN' || lpad((i / 2)::text, 6, '0'),
       i % 4, '0' || (i % 4 + 1) || ':00.0', 6969, 4661, 2,
       (ARRAY['W25X40', 'MX25L4006E', 'SST25VF040B', 'AT25DF041A'])[1 + (i / 7) % 4],
       (ARRAY['fw-1.0.rom', 'fw-1.1.rom', 'fw-2.0.rom'])[1 + i % 3], 65536,
       repeat((ARRAY['a', 'b', 'c'])[1 + i % 3], 64), 'update+loopback',
       fail_step IS NULL, COALESCE(fail_code, 0), CASE WHEN fail_step IS NULL THEN 'OK' ELSE fail_text END, 1,
       ended - interval '40 seconds', ended, lower(st), '0.1', 'op',
       jsonb_build_array(jsonb_build_object('step', 'identify', 'duration_ms', 12, 'result', 0),
                         jsonb_build_object('step', 'write', 'duration_ms', 900, 'result', CASE WHEN fail_step = 'write' THEN fail_code ELSE 0 END),
                         jsonb_build_object('step', 'verify', 'duration_ms', 400, 'result', CASE WHEN fail_step = 'verify' THEN fail_code ELSE 0 END),
                         jsonb_build_object('step', 'loopback port 1', 'duration_ms', 300, 'result', CASE WHEN fail_step = 'loopback port 1' THEN fail_code ELSE 0 END))
  FROM (SELECT i, 'ST' || lpad((1 + i % 20)::text, 2, '0') AS st,
               now() - make_interval(secs => (i * 331) % 864000 + CASE WHEN i % 20 = 19 THEN 14400 ELSE 300 END) AS ended,
               CASE WHEN i % 9 = 0 THEN 'write' WHEN i % 13 = 0 THEN 'verify' WHEN i % 17 = 0 THEN 'loopback port 1' END AS fail_step,
               CASE WHEN i % 9 = 0 THEN -1 WHEN i % 13 = 0 THEN -5 WHEN i % 17 = 0 THEN -8 END AS fail_code,
               CASE WHEN i % 9 = 0 THEN 'flash write failed' WHEN i % 13 = 0 THEN 'verify mismatch' ELSE 'loopback failed' END AS fail_text
          FROM generate_series(1, 2000) AS i) g;
-- A fresh passed card on every station but ST20.
INSERT INTO cards (record_id, schema_version, station_id, slot, serial, flash_part, image_name, image_sha256, pass, code, ended, steps)
SELECT gen_random_uuid(), 2, 'ST' || lpad(s::text, 2, '0'), 'A', 'FRESH' || s, 'W25X40', 'fw-1.0.rom', repeat('a', 64),
       true, 0, now() - make_interval(secs => s * 5), '[]'
  FROM generate_series(1, 19) AS s;
INSERT INTO cards (record_id, schema_version, station_id, slot, serial, flash_part, image_name, image_sha256, pass, code,
                   code_text, ended, steps)
VALUES (gen_random_uuid(), 2, 'ST03', 'B', $hostile$"><img src=x onerror=alert(1)>$hostile$, 'MX25L4006E', 'fw-1.1.rom',
        repeat('b', 64), false, -1, 'flash write failed', now() - interval '1 second',
        '[{"step": "identify", "duration_ms": 12, "result": 0}, {"step": "write", "duration_ms": 80, "result": -1}]');
)";

// The test's own first-pass and final yield: every card (a serial, or a
// record without one) with its first test's station, flash part, image and
// end, whether that test passed and whether its latest test passed; where
// picks the cards by their first test ("ended >= ..."). Rows: station ('' for
// the whole line), cards, passed at first, passed at the latest test.
inline std::string PassYieldSql(const std::string& where) {
    return "SELECT COALESCE(station_id, ''), count(*), count(*) FILTER (WHERE first_pass), count(*) FILTER (WHERE last_pass) "
           "FROM (SELECT DISTINCT ON (card) card, first_value(station_id) OVER w AS station_id, "
           "first_value(COALESCE(flash_part, '')) OVER w AS flash_part, first_value(COALESCE(image_sha256, '')) OVER w AS "
           "image_sha256, first_value(ended) OVER w AS ended, first_value(pass) OVER w AS first_pass, last_value(pass) OVER w "
           "AS last_pass FROM (SELECT COALESCE(serial, record_id::text) AS card, * FROM cards) c "
           "WINDOW w AS (PARTITION BY card ORDER BY ended, record_id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
           "FOLLOWING)) x WHERE " + where + " GROUP BY ROLLUP (station_id)";
}

// The dashboard's login role: a member of j45x_reader, with a password file.
inline std::string AddReader(LineDatabase& db, const std::string& name) {
    {
        pqxx::connection c(db.admin);
        pqxx::work tx(c);
        tx.exec("CREATE ROLE " + name + " LOGIN PASSWORD 'reader-secret' IN ROLE j45x_reader");
        tx.commit();
    }
    const std::string passfile = db.dir / (name + ".pgpass");
    std::ofstream(passfile) << "*:*:*:" << name << ":reader-secret\n";
    chmod(passfile.c_str(), 0600);
    return db.server.Conninfo(name, "line", passfile);
}

struct GeneratedLine {
    LineDatabase db;
    std::string reader;

    GeneratedLine() {
        {
            pqxx::connection c(db.admin);
            pqxx::work tx(c);
            tx.exec(kGenerateLine);
            tx.commit();
        }
        reader = AddReader(db, "dashboard");
    }

    // One value computed by the test's own query, as the owner.
    template <typename T>
    T Value(const std::string& sql) { return db.Value<T>(sql); }
};

// j45x-line serve on a free localhost port, in UTC.
struct DashboardServer {
    Child child;
    int port;

    DashboardServer(const std::string& conninfo, const std::vector<std::string>& extra = {})
        : child(Args(conninfo, extra), {"TZ=UTC"}),
          port(std::stoi(child.WaitFor("listening on http://127\\.0\\.0\\.1:([0-9]+)/"))) {}

    // What the server said, for a failing test's log.
    ~DashboardServer() {
        if (::testing::Test::HasFailure()) std::cerr << "j45x-line serve said:\n" << child.Output() << "\n";
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    httplib::Client Client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }

private:
    static std::vector<std::string> Args(const std::string& conninfo, const std::vector<std::string>& extra) {
        std::vector<std::string> a = {J45X_LINE_PATH, "serve", "--db", conninfo, "--listen", "127.0.0.1:0",
                                      "--silent-after", std::to_string(kSilentAfter)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

}  // namespace j45x::test
