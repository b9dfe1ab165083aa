// The upload of one station's record into the line database.
//
// The record (runs.jsonl) is the station's outbox and stays the source of
// truth: the uploader only reads it. Whole lines are sent in batches, each in
// one transaction (COPY into a temporary table, then INSERT ... ON CONFLICT
// DO NOTHING on the record's identity), and the cursor moves only after the
// commit. A kill at any point therefore repeats at most the last batch, whose
// rows the database already has and leaves out: each record is held once.
//
// A line that does not parse or is not a record is counted and skipped; a
// line the server refuses for its data is sent alone and then skipped, so no
// line holds up the ones behind it. Any other failure (server gone, rights
// missing) leaves the cursor where it was.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <pqxx/connection>

#include "Cursor.h"

namespace j45x::line {

struct UploadOptions {
    std::string conninfo;
    std::string record;
    std::string cursor;
    size_t batchLines = 5000;
    bool follow = false;
    // Pauses (retry, idle re-check) last 1/timeScale of their time: tests.
    double timeScale = 1.0;
    // "POINT:N": the process kills itself the N-th time it reaches POINT
    // ("sent": the batch is in the server, not committed; "committed": the
    // cursor not yet moved). Tests of the upload's crash safety only.
    std::string killAt;
};

class Uploader {
public:
    Uploader(UploadOptions options, std::ostream& log);
    ~Uploader();
    // 0 when everything whole was uploaded (once: at the end of the record;
    // follow: when stopped by SIGTERM or SIGINT), 1 otherwise.
    int Run();

private:
    struct Batch;
    struct Wait;
    bool Connect();
    // Uploads every whole line there is. Throws on a failure of the server.
    void UploadPending();
    bool StartOverIfReplaced(RecordSlice& slice);
    Batch Prepare(const RecordSlice& slice, size_t from) const;
    void UploadSlice(const RecordSlice& slice);
    void Send(const Batch& batch);
    void SendOneByOne(const Batch& batch);
    void Commit(const RecordSlice& slice, size_t bytes, uint64_t lines, uint64_t skipped, uint64_t rows);
    void KillPoint(const char* point);
    void Unreachable(const std::string& why);
    int Follow();

    UploadOptions m_options;
    std::ostream& m_log;
    std::unique_ptr<pqxx::connection> m_conn;
    std::string m_station;
    UploadCursor m_cursor;
    std::string m_killPoint;
    int m_killCount = 0;
    bool m_unreachable = false;  // logged once per outage
    std::unique_ptr<Wait> m_wait;
};

}  // namespace j45x::line
