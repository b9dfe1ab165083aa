// The upload of one station's record into the line database.
//
// The record (runs.jsonl) is the station's outbox and stays the source of
// truth: the uploader only reads it. Whole lines are sent in batches, each in
// one transaction (the rows as COPY straight into their tables, in a
// savepoint; when the server refuses that, each line's record_id looked up
// and only the new rows sent), and the cursor moves only after the commit.
// Two batches are in the server at a time, each on a session of its own: the
// next one is sent while the server checks and summarises the one before,
// and they are committed in their order; a batch whose one before failed is
// sent again after it. A kill at any point therefore repeats at most the
// last two batches, whose rows the database already has and leaves out: each
// record is held once. The batch after those is made into rows, on up to
// four threads, meanwhile.
//
// Every line is accounted for in the same transaction: a row (new, or held
// already with the same bytes), a refused line (not JSON, not a record,
// nested too deep, an unknown schema, a card outside the partitions' years,
// or refused by the server: kept with its reason and first 4 KB), a conflict
// (its record_id held with other content: kept beside the held version's
// SHA-256, never a second row) or another station's line (skipped). The
// counts go to the database per reading of the record, once however often a
// batch is sent, and to the cursor. A line the server refuses for its data
// is sent alone and refused, so no line holds up the ones behind it. Any
// other failure (server gone, rights missing, a lock held past the lock
// time-out) leaves the cursor where it was and is tried again.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/transaction>

#include "Cursor.h"
#include "platform/Files.h"

namespace j45x::line {

struct UploadOptions {
    std::string conninfo;
    std::string record;
    std::string cursor;
    // The station's files (image/KnownFiles.h) and the record: no cursor
    // write replaces one of them.
    platform::ProtectedFiles stationFiles;
    size_t batchLines = 20000;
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
    struct TxState;
    struct Flight;
    bool Connect();
    // A session of the station's role as the upload's statements need it.
    std::unique_ptr<pqxx::connection> OpenSession();
    // Uploads every whole line there is. Throws on a failure of the server.
    void UploadPending();
    // UploadPending's work: each slice there is, read and sent.
    void UploadEachSlice();
    // The file to read at the cursor: the record, or the record the cursor
    // read renamed beside it; starts over when neither is provably it.
    std::string SourceAtCursor();
    void StartOver(const std::string& why);
    void BeginReading();
    // After a rotated record's last whole line: on to the new record.
    bool MoveOnFromRotated(const std::string& source, const RecordSlice& slice);
    void RefuseLongLine(const std::string& source, const RecordSlice& slice);
    static Batch OneRefusedLine(const std::string& source, uint64_t begin, uint64_t end, uint64_t lineEnd,
                                const std::string& reason);
    Batch Prepare(const RecordSlice& slice, size_t from, size_t limit) const;
    Batch PrepareLines(const RecordSlice& slice, size_t from, size_t to) const;
    struct Ahead;
    // first: the slice's first batch when made already.
    void UploadSlice(const std::string& source, std::shared_ptr<const RecordSlice> given, std::future<Batch> first);
    void ReadAhead(const std::string& source, const RecordSlice& slice);
    // The slice read ahead when it begins at `at` of source (the file of
    // identity `read`, when known), and its first batch.
    bool TakeAhead(const std::string& source, uint64_t at, const platform::FileIdentity& read,
                   std::shared_ptr<const RecordSlice>& slice, std::future<Batch>& first);
    // A transaction's state beside its batch, for the batch's own work.
    TxState NewTxState() const;
    // Rows [first, first + count) of the batch into tx: rows and conflicts
    // into the batch's counts.
    void StoreRows(pqxx::work& tx, TxState& st, const std::string& record, const RecordSlice& slice, Batch& batch,
                   size_t first, size_t count) const;
    // The rows from first whose outcome (Classify) is "new", into their tables.
    static void InsertNewRows(pqxx::transaction_base& tx, const TxState& st, Batch& batch, size_t first,
                              const std::vector<std::string>& outcomes);
    // The month partitions of the rows' cards, made when missing; months
    // known made are not asked for again unless all.
    static void MakeMonths(pqxx::work& tx, TxState& st, const Batch& batch, size_t first, size_t count, bool all);
    // The UTC months of the rows' cards not known made (known null: all),
    // each with a card's time in it.
    static std::map<std::string, std::string> MonthsToMake(const Batch& batch, size_t first, size_t count,
                                                           const std::set<std::string>* known);
    void MonthsCommitted(const TxState& st);
    static std::vector<std::string> Classify(pqxx::work& tx, TxState& st, const Batch& batch, size_t first,
                                             size_t count);
    // The batch's refused lines and its counts into tx.
    static void StoreRefusedAndCounts(pqxx::work& tx, TxState& st, const std::string& record, const Batch& batch);
    void Send(const RecordSlice& slice, Batch& batch);
    void SendOneByOne(const RecordSlice& slice, Batch& batch);
    // Send, and one by one when the server refuses the batch for a row's data.
    void SendAlone(const RecordSlice& slice, Batch& batch);
    void Commit(const RecordSlice& slice, const Batch& batch);
    // Batches in flight: each sent on a session of its own, up to its
    // commit, while the batch before it is committed; committed in order.
    void Fly(const std::string& source, std::shared_ptr<const RecordSlice> slice, Batch batch);
    void TakeOff(Flight& flight);
    bool Overlaps(const Flight& flight);
    // The batch in flight committed and the cursor moved past it; next (the
    // batch sent after it, when one is) sent again when this one failed.
    void Land(Flight& flight, Flight* next);
    void Abort(Flight& flight);
    void LandFlying();
    void KillPoint(const char* point);
    void Unreachable(const std::string& why);
    // One upload of every whole line, tried again after a lock time-out.
    int Once();
    int Follow();
    void SaidWaiting(const pqxx::sql_error& e, uint32_t retryMs);
    void Disconnect();

    UploadOptions m_options;
    std::ostream& m_log;
    std::unique_ptr<pqxx::connection> m_conn;
    std::unique_ptr<pqxx::connection> m_second;  // the other session of batches in flight
    bool m_secondRefused = false;                // the server refused a second session
    std::string m_station;
    UploadCursor m_cursor;
    std::string m_killPoint;
    int m_killCount = 0;
    bool m_unreachable = false;  // logged once per outage
    std::unique_ptr<TxState> m_tx;  // of the transaction the upload's own thread runs now
    std::string m_alignedReading; // the reading whose counts in the database were looked up
    uint64_t m_countedTo = 0;     // where they end
    std::unique_ptr<Wait> m_wait;
    std::unique_ptr<Ahead> m_ahead;
    std::set<std::string> m_monthsMade;     // "YYYY-MM" (UTC) partitions known to exist
    std::unique_ptr<Flight> m_flying;       // a batch sent, not committed yet
};

}  // namespace j45x::line
