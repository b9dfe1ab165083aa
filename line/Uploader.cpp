#include "Uploader.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pqxx/pqxx>
#include <pqxx/tablewriter>

#include <sodium.h>

#include "CopyText.h"
#include "Database.h"
#include "RecordRows.h"
#include "image/ImageChecksum.h"
#include "platform/Host.h"
#include "platform/Paths.h"

namespace j45x::line {

namespace {

using Json = nlohmann::json;

// The server went away or refused us for a reason that is not the line's:
// the cursor stays, the batch is sent again later.
struct ServerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr size_t kSliceBytes = size_t(8) << 20;  // read from the record at a time
constexpr uint32_t kFirstRetryMs = 1000;
constexpr uint32_t kLastRetryMs = 60000;
// While idle, the record is looked at this often even without a change
// notice (a record on a file system that sends none).
constexpr uint32_t kIdleCheckMs = 5000;
// How long a statement waits for a lock, and runs at most; an upload that
// meets either tries again with the growing pause (once: this many times).
constexpr uint32_t kLockTimeoutMs = 10000;
constexpr uint32_t kStatementTimeoutMs = 120000;
constexpr int kOnceAttempts = 4;
// What a refused line or a conflict keeps of the line's bytes.
constexpr size_t kHeadBytes = 4096;
// A batch is made into rows on this many threads at most, each with this
// many lines at least (a few lines are not worth a thread).
constexpr size_t kPrepareThreads = 4;
constexpr size_t kLinesPerThread = 256;
// COPY text goes to the server in pieces of about this size.
constexpr size_t kCopyChunkBytes = size_t(1) << 20;
// Buffers of at least this size (slices, a batch's rows) are mapped each
// their own and go back to the system when freed; without a fixed
// threshold the allocator raises it to the size of the last one freed and
// then keeps 8 MB slices in the threads' heaps, which only grow.
constexpr int kOwnMappingBytes = 256 << 10;

// The columns an uploader fills, in the order of a row's COPY text.
constexpr const char* kCardColumns[] = {
    "record_id", "run_id", "schema_version", "station_id", "line", "slot", "serial", "controller",
    "location", "vendor_id", "device_id", "link_gen", "flash_part", "flash_id", "image_name", "image_size",
    "image_sha256", "image_approval", "release_name", "release_version", "release_manifest_sha256", "mode",
    "pass", "code", "code_text", "attempts", "started", "ended", "host", "version", "operator", "steps", "options",
    "line_sha256"};
constexpr const char* kRunColumns[] = {
    "record_id", "run_id", "schema_version", "station_id", "line", "host", "operator", "version", "mode",
    "controllers", "pass", "exit_code", "image_approval", "release_name", "release_version",
    "release_manifest_sha256", "started", "ended", "line_sha256"};
constexpr const char* kAuditColumns[] = {"record_id", "station_id", "time",    "event",   "operator",
                                          "host",      "program",    "details", "line_sha256"};

struct TableColumns {
    RowTable table;
    const char* const* begin;
    const char* const* end;
};
constexpr TableColumns kTables[] = {
    {RowTable::Cards, std::begin(kCardColumns), std::end(kCardColumns)},
    {RowTable::Runs, std::begin(kRunColumns), std::end(kRunColumns)},
    {RowTable::Audit, std::begin(kAuditColumns), std::end(kAuditColumns)},
};

const TableColumns& ColumnsOf(RowTable table) {
    for (const TableColumns& t : kTables)
        if (t.table == table) return t;
    return kTables[0];
}

// A row's COPY text: the table's columns in order, the line's SHA-256 last.
std::string CopyTextOf(const TableColumns& t, const Json& row, const std::string& sha256) {
    std::string out;
    for (const char* const* c = t.begin; c != t.end; ++c) {
        if (c != t.begin) out += '\t';
        if (std::string_view(*c) == "line_sha256") {
            AppendCopyText(out, "\\x" + sha256);
            continue;
        }
        const auto it = row.find(*c);
        AppendCopyField(out, it == row.end() ? Json() : *it);
    }
    return out;
}

// An array parameter's text: every element quoted.
std::string ArrayLiteral(const std::vector<std::string>& elements) {
    std::string out = "{";
    for (const std::string& e : elements) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char c : e) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

constexpr char kCreateRefused[] =
    "CREATE TEMP TABLE IF NOT EXISTS upload_refused (byte_offset bigint, line_sha256 text, line_bytes bigint, "
    "reason text, head text) ON COMMIT DELETE ROWS";
// $1: the batch's cards' ended times.
constexpr char kMakeMonths[] =
    "SELECT j45x_cards_month(m) FROM (SELECT DISTINCT date_trunc('month', e) AS m FROM unnest($1::timestamptz[]) e) "
    "months";
// $1, $2, $3: each row's table, record_id and line SHA-256 (hexadecimal), in the batch's order.
constexpr char kClassify[] =
    "SELECT outcome FROM j45x_classify_lines($1::text[], $2::uuid[], "
    "(SELECT array_agg(decode(s, 'hex') ORDER BY i) FROM unnest($3::text[]) WITH ORDINALITY AS u(s, i))) "
    "ORDER BY pos";
constexpr char kAddConflict[] = "SELECT j45x_add_conflict($1, $2::uuid, decode($3, 'hex'), $4, $5, $6, decode($7, 'hex'))";
constexpr char kKeepRefused[] =
    "INSERT INTO refused_lines (station_id, record_file, byte_offset, line_sha256, line_bytes, reason, head) "
    "SELECT current_user, $1, byte_offset, decode(line_sha256, 'hex'), line_bytes, reason, decode(head, 'hex') "
    "FROM upload_refused ON CONFLICT DO NOTHING";
constexpr char kCount[] = "SELECT j45x_count_lines($1, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10)";
constexpr char kCountedTo[] = "SELECT j45x_counted_to($1, $2::uuid)";

// Rows as COPY text straight into a table, a chunk of lines at a time: the
// server reads the lines as they come, and a batch's text is never held
// whole a second time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class CopyStream {
public:
    // after: what the end of the statement waits for (its rows are sent before).
    CopyStream(pqxx::transaction_base& tx, const TableColumns& t, const std::shared_future<void>& after)
        : m_tx(tx), m_table(t), m_after(after) {}
    void Add(const std::string& row) {
        (m_lines += row) += '\n';
        if (m_lines.size() >= kCopyChunkBytes) Flush();
    }
    void Complete() {
        if (!m_lines.empty()) Flush();
        if (m_after.valid()) m_after.wait();
        if (m_copy) m_copy->complete();
    }

private:
    void Flush() {
        if (!m_copy) m_copy.emplace(m_tx, TableName(m_table.table), m_table.begin, m_table.end);
        m_copy->write_raw_line(m_lines);
        m_lines.clear();
    }

    pqxx::transaction_base& m_tx;
    const TableColumns& m_table;
    const std::shared_future<void>& m_after;
    std::optional<pqxx::tablewriter> m_copy;
    std::string m_lines;
};
#pragma GCC diagnostic pop

// Class 22 (data exception) and 23 (integrity): the row's fault, not the
// server's; anything else could refuse every line and must not skip any.
bool IsDataError(const pqxx::sql_error& e) {
    // The first two characters of the five-character state are the class: 22P02 and 23505 are data
    // errors, 42501 (missing rights) is not.
    const std::string state = e.sqlstate();
    return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0;
}

// A lock not had within the lock time-out, or a statement past its time-out.
bool IsTimeOut(const pqxx::sql_error& e) { return e.sqlstate() == "55P03" || e.sqlstate() == "57014"; }

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string FirstLine(const std::string& text) {
    std::string out = text.substr(0, text.find('\n'));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A random UUID (version 4) for a reading.
std::string NewReadingId() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    const std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace

struct Uploader::Batch {
    struct Row {
        RowTable table;
        std::string copy;    // the row as COPY text (CopyText.h)
        std::string recordId;
        std::string ended;   // a card's; its month partition is made before the row is sent
        size_t at = 0, bytes = 0;  // the line in the slice, without its line feed
        std::string sha256;  // of the line, hexadecimal
        bool newer = false;  // of a newer schema
    };
    struct Refusal {
        uint64_t offset = 0, bytes = 0;  // in the file
        std::string sha256, head, reason;
    };
    size_t from = 0, to = 0;   // the lines' bytes in the slice
    uint64_t begin = 0, end = 0;  // the same in the file
    uint64_t acknowledged = 0; // whole lines, a line feed alone included
    LineCounts counts;         // rows and conflicts once sent
    std::vector<Row> rows;
    std::vector<Refusal> refused;
};

struct Uploader::TxState {
    std::string reading;                // the reading whose counts the batch adds to
    std::set<std::string> monthsKnown;  // partitions known to exist before the transaction
    std::set<std::string> monthsMade;   // made (or found) in it
    std::string step;                   // what it does now, for a time-out's log line
    // Sent while the batch before was in the server: its statements' end,
    // which this one's statements wait for after its rows are sent (the
    // server's locks and the counts go in the batches' order).
    std::shared_future<void> after;
    // The rows' COPY text let go as it is sent, made again from the slice
    // when the server refuses them.
    bool letGo = false;
};

// A batch sent on a session of its own, not committed yet. Its slice stays
// with it: its cursor's proof, its conflicts' heads and, when the server
// refuses it, its rows sent again.
struct Uploader::Flight {
    std::string source;
    std::shared_ptr<const RecordSlice> slice;
    Batch batch;
    pqxx::connection* session = nullptr;
    bool overlapped = false;  // sent while the batch before it was in the server
    bool makesMonths = false;  // a month partition of cards made: it locks cards whole
    std::vector<std::string> ids;  // its rows' record_ids, in order
    std::promise<void> done;       // its statements ended, well or not
    std::shared_future<void> doneSeen;
    TxState state;
    std::unique_ptr<pqxx::work> tx;
    std::future<void> sent;  // the batch in tx, the statements done
};

// Waits for a change of the record's folder, a stop signal, or a time.
struct Uploader::Wait {
    int signals = -1;
    int changes = -1;
    bool stopped = false;

    // Blocking the signals keeps them from ending the process and leaves them for the descriptor.
    // New threads inherit the mask, so this object must exist before the first Prepare thread
    // starts; otherwise a signal could be delivered to a thread that does not block it.
    explicit Wait(const std::string& record) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The folder, not the file: a record not made yet, or replaced,
        // is seen too.
        const std::string folder = std::filesystem::path(platform::FollowLinks(record)).parent_path().string();
        // A bare file name has an empty parent path; the working directory is watched then.
        if (changes >= 0)
            ::inotify_add_watch(changes, folder.empty() ? "." : folder.c_str(),
                                IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
    }
    ~Wait() {
        if (signals >= 0) ::close(signals);
        if (changes >= 0) ::close(changes);
    }
    // Until ms have passed, or (when watching) the folder changed.
    void For(uint32_t ms, bool watch) {
        // With a count of 1 the folder's descriptor is left out, so a growing record does not cut
        // a retry pause short. A signal ends the wait in both cases.
        pollfd fds[2] = {{signals, POLLIN, 0}, {changes, POLLIN, 0}};
        const int n = ::poll(fds, watch && changes >= 0 ? 2 : 1, int(ms));
        // The signal is not read from the descriptor; the flag stays set and ends the loop in
        // Follow.
        if (n > 0 && (fds[0].revents & POLLIN)) stopped = true;
        char buf[4096];
        // Old notices must be emptied out, or the next poll would return at once. The descriptor
        // does not block, so the loop ends when nothing is left. No change is lost by this,
        // because Follow reads the record again after each wait.
        while (changes >= 0 && ::read(changes, buf, sizeof buf) > 0) {
        }
    }
};

Uploader::Uploader(UploadOptions options, std::ostream& log) : m_options(std::move(options)), m_log(log) {
    const size_t colon = m_options.killAt.find(':');
    if (colon != std::string::npos) {
        m_killPoint = m_options.killAt.substr(0, colon);
        m_killCount = std::atoi(m_options.killAt.c_str() + colon + 1);
    }
    if (m_options.timeScale <= 0) m_options.timeScale = 1.0;
    if (m_options.batchLines == 0) m_options.batchLines = 1;
    m_tx = std::make_unique<TxState>();
}

// Defined here because destroying m_wait needs the full definition of Wait, which the header only
// declares.
Uploader::~Uploader() = default;

void Uploader::KillPoint(const char* point) {
    // The count goes down only when the point matches. SIGKILL cannot be caught, so no destructor
    // or rollback code runs in this process.
    if (m_killPoint == point && --m_killCount == 0) ::raise(SIGKILL);
}

std::unique_ptr<pqxx::connection> Uploader::OpenSession() {
    std::unique_ptr<pqxx::connection> session = line::Connect(m_options.conninfo);
    pqxx::nontransaction tx(*session);
    // Month partitions are found by the UTC month, whatever the server's zone.
    tx.exec("SET TimeZone = 'UTC'");
    const auto lockMs = std::max<uint32_t>(50, uint32_t(kLockTimeoutMs / m_options.timeScale));
    const auto statementMs = std::max<uint32_t>(5000, uint32_t(kStatementTimeoutMs / m_options.timeScale));
    tx.exec("SET lock_timeout = " + std::to_string(lockMs));
    tx.exec("SET statement_timeout = " + std::to_string(statementMs));
    return session;
}

void Uploader::Disconnect() {
    m_flying.reset();
    m_second.reset();
    m_conn.reset();
}

bool Uploader::Connect() {
    try {
        Disconnect();
        m_secondRefused = false;
        m_conn = OpenSession();
        m_station = pqxx::nontransaction(*m_conn).exec1("SELECT current_user")[0].as<std::string>();
    } catch (const pqxx::broken_connection& e) {
        m_conn.reset();
        Unreachable(e.what());
        return false;
    } catch (const pqxx::sql_error& e) {
        m_conn.reset();
        Unreachable(e.what());
        return false;
    }
    if (m_unreachable) m_log << "j45x-line upload: line database " << DescribeConninfo(m_options.conninfo)
                             << " reachable again\n" << std::flush;
    m_unreachable = false;
    m_alignedReading.clear();
    return true;
}

// Logs the first failure of an outage and stays quiet until Connect succeeds. The flag also tells
// Follow to drop the connection.
void Uploader::Unreachable(const std::string& why) {
    if (!m_unreachable) {
        // The library's messages can end in a line break, which would split the log line.
        std::string text = why;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        m_log << "j45x-line upload: line database " << DescribeConninfo(m_options.conninfo)
              << " unreachable (" << text << "); retrying" << (m_options.follow ? " with a growing pause" : "")
              << "\n" << std::flush;
    }
    m_unreachable = true;
}

void Uploader::SaidWaiting(const pqxx::sql_error& e, uint32_t retryMs) {
    m_log << "j45x-line upload: " << (e.sqlstate() == "55P03" ? "a lock held by another session" : "a statement")
          << " outlasted its time-out while " << (m_tx->step.empty() ? "uploading" : m_tx->step) << " ("
          << FirstLine(e.what()) << "); trying again in " << retryMs << " ms\n" << std::flush;
}

void Uploader::InsertNewRows(pqxx::transaction_base& tx, const TxState& st, Batch& batch, size_t first,
                             const std::vector<std::string>& outcomes) {
    for (const TableColumns& t : kTables) {
        CopyStream copy(tx, t, st.after);
        for (size_t i = 0; i < outcomes.size(); ++i) {
            Batch::Row& row = batch.rows[first + i];
            if (row.table != t.table || outcomes[i] != "new") continue;
            copy.Add(row.copy);
            if (st.letGo) std::string().swap(row.copy);
        }
        copy.Complete();
    }
}

void Uploader::StoreRows(pqxx::work& tx, TxState& st, const std::string& record, const RecordSlice& slice,
                         Batch& batch, size_t first, size_t count) const {
    if (count == 0) return;
    MakeMonths(tx, st, batch, first, count, false);
    st.step = "inserting the rows";
    // Rows are nearly always new: all go in at once, and only when the server
    // refuses the lot (a record_id held already, a value it does not take)
    // is each row's record_id looked up and only the new ones sent.
    std::vector<std::string> outcomes(count, "new");
    try {
        pqxx::subtransaction all(tx, "rows");
        InsertNewRows(all, st, batch, first, outcomes);
        all.commit();
    } catch (const pqxx::sql_error& e) {
        if (!IsDataError(e) || !tx.conn().is_open()) throw;
        if (st.letGo) {
            batch.rows = PrepareLines(slice, batch.from, batch.to).rows;
            st.letGo = false;
        }
        MakeMonths(tx, st, batch, first, count, true);  // one may have been dropped since it was made
        outcomes = Classify(tx, st, batch, first, count);
        InsertNewRows(tx, st, batch, first, outcomes);
    }
    st.step = "keeping the conflicts";
    uint64_t conflicts = 0;
    for (size_t i = 0; i < count; ++i) {
        if (outcomes[i] != "conflict") continue;
        const Batch::Row& row = batch.rows[first + i];
        const std::string_view line(slice.bytes.data() + row.at, row.bytes);
        tx.exec_params(kAddConflict, TableName(row.table), row.recordId, row.sha256, record,
                       int64_t(slice.offset + row.at), int64_t(row.bytes), Hex(line.substr(0, kHeadBytes)));
        ++conflicts;
    }
    batch.counts.rows += count - conflicts;
    batch.counts.conflicts += conflicts;
    batch.counts.refused += conflicts;
}

std::map<std::string, std::string> Uploader::MonthsToMake(const Batch& batch, size_t first, size_t count,
                                                         const std::set<std::string>* known) {
    std::map<std::string, std::string> months;  // UTC month -> a card's time in it
    for (size_t i = first; i < first + count; ++i) {
        const std::string& ended = batch.rows[i].ended;
        if (ended.empty()) continue;
        std::string month = UtcMonthOf(ended);
        if (!known || known->count(month) == 0) months.emplace(std::move(month), ended);
    }
    return months;
}

void Uploader::MakeMonths(pqxx::work& tx, TxState& st, const Batch& batch, size_t first, size_t count, bool all) {
    st.step = "making the month partitions of cards";
    const std::map<std::string, std::string> months = MonthsToMake(batch, first, count, all ? nullptr : &st.monthsKnown);
    if (months.empty()) return;
    std::vector<std::string> times;
    for (const auto& [month, time] : months) times.push_back(time);
    tx.exec_params(kMakeMonths, ArrayLiteral(times));
    for (const auto& [month, time] : months) st.monthsMade.insert(month);
}

void Uploader::MonthsCommitted(const TxState& st) { m_monthsMade.insert(st.monthsMade.begin(), st.monthsMade.end()); }

Uploader::TxState Uploader::NewTxState() const { return {m_cursor.reading, m_monthsMade, {}, {}, {}}; }

// What each of rows [first, first + count) is to the database: "new",
// "held" (read before) or "conflict".
std::vector<std::string> Uploader::Classify(pqxx::work& tx, TxState& st, const Batch& batch, size_t first,
                                            size_t count) {
    st.step = "looking up the rows' record_ids";
    std::vector<std::string> tables, ids, shas;
    for (size_t i = first; i < first + count; ++i) {
        tables.emplace_back(TableName(batch.rows[i].table));
        ids.push_back(batch.rows[i].recordId);
        shas.push_back(batch.rows[i].sha256);
    }
    std::vector<std::string> outcomes;
    for (const auto& r : tx.exec_params(kClassify, ArrayLiteral(tables), ArrayLiteral(ids), ArrayLiteral(shas)))
        outcomes.emplace_back(r[0].c_str());
    if (outcomes.size() != count) throw std::runtime_error("the server classified a batch's rows wrongly");
    st.step = "inserting the rows";
    return outcomes;
}

void Uploader::StoreRefusedAndCounts(pqxx::work& tx, TxState& st, const std::string& record, const Batch& batch) {
    st.step = "keeping the refused lines";
    if (!batch.refused.empty()) {
        tx.exec(kCreateRefused);
        {
            pqxx::stream_to copy(tx, "upload_refused",
                                 std::vector<std::string>{"byte_offset", "line_sha256", "line_bytes", "reason", "head"});
            for (const Batch::Refusal& r : batch.refused)
                copy << std::make_tuple(int64_t(r.offset), r.sha256, int64_t(r.bytes), r.reason, Hex(r.head));
            copy.complete();
        }
        tx.exec_params(kKeepRefused, record);
    }
    st.step = "counting the lines";
    const LineCounts& n = batch.counts;
    tx.exec_params(kCount, record, st.reading, int64_t(batch.begin), int64_t(batch.end),
                   int64_t(n.lines), int64_t(n.rows), int64_t(n.refused), int64_t(n.skipped), int64_t(n.conflicts),
                   int64_t(n.newer));
}

void Uploader::Send(const RecordSlice& slice, Batch& batch) {
    pqxx::work tx(*m_conn);
    const LineCounts before = batch.counts;
    *m_tx = NewTxState();
    try {
        StoreRows(tx, *m_tx, m_options.record, slice, batch, 0, batch.rows.size());
        StoreRefusedAndCounts(tx, *m_tx, m_options.record, batch);
        KillPoint("sent");
        tx.commit();
        MonthsCommitted(*m_tx);
    } catch (...) {
        batch.counts = before;
        throw;
    }
    KillPoint("committed");
}

// After a batch the server refused for a row's data: each row alone, those
// it refuses kept as refused lines, then the rest and the counts.
void Uploader::SendOneByOne(const RecordSlice& slice, Batch& batch) {
    m_log << "j45x-line upload: the server refused a batch; sending its " << batch.rows.size()
          << " rows one at a time\n";
    for (size_t i = 0; i < batch.rows.size(); ++i) {
        const LineCounts before = batch.counts;
        try {
            pqxx::work tx(*m_conn);
            *m_tx = NewTxState();
            StoreRows(tx, *m_tx, m_options.record, slice, batch, i, 1);
            tx.commit();
            MonthsCommitted(*m_tx);
        } catch (const pqxx::sql_error& e) {
            batch.counts = before;
            if (!IsDataError(e) || !m_conn->is_open()) throw;
            const Batch::Row& row = batch.rows[i];
            const std::string_view line(slice.bytes.data() + row.at, row.bytes);
            batch.refused.push_back({slice.offset + row.at, row.bytes, row.sha256,
                                     std::string(line.substr(0, kHeadBytes)),
                                     "the server refused it: " + e.sqlstate() + " " + FirstLine(e.what())});
            ++batch.counts.refused;
            batch.counts.newer -= row.newer ? 1 : 0;
            m_log << "j45x-line upload: a line the server refuses is kept as refused (" << e.sqlstate() << ")\n";
        }
    }
    pqxx::work tx(*m_conn);
    *m_tx = NewTxState();
    StoreRefusedAndCounts(tx, *m_tx, m_options.record, batch);
    tx.commit();
}

void Uploader::SendAlone(const RecordSlice& slice, Batch& batch) {
    try {
        Send(slice, batch);
    } catch (const pqxx::sql_error& e) {
        if (!IsDataError(e) || !m_conn->is_open()) throw;
        SendOneByOne(slice, batch);
    }
}

void Uploader::Commit(const RecordSlice& slice, const Batch& batch) {
    Advance(m_cursor, slice, batch.to, batch.acknowledged);
    m_cursor.counts += batch.counts;
    m_cursor.lastSuccess = platform::UtcNowIso8601();
    if (!SaveCursor(m_options.cursor, m_cursor, m_options.stationFiles))
        throw std::runtime_error("cannot write the cursor " + m_options.cursor);
}

// A stretch of whole lines of a slice, made into rows.
Uploader::Batch Uploader::PrepareLines(const RecordSlice& slice, size_t from, size_t to) const {
    Batch batch;
    batch.from = batch.to = from;
    while (batch.to < to) {
        const size_t at = batch.to;
        const size_t end = slice.bytes.find('\n', at);
        const std::string_view text(slice.bytes.data() + at, end - at);
        batch.to = end + 1;
        ++batch.acknowledged;
        if (text.empty()) continue;
        ++batch.counts.lines;
        const LineRow row = RowOfLine(text, m_station);
        const std::string sha = Sha256Hex(std::string(text));
        if (row.verdict == LineVerdict::Row) {
            batch.rows.push_back({row.table, CopyTextOf(ColumnsOf(row.table), row.row, sha),
                                  row.row.at("record_id").get<std::string>(),
                                  row.table == RowTable::Cards ? row.row.at("ended").get<std::string>() : "", at,
                                  text.size(), sha, row.newer});
            batch.counts.newer += row.newer;
        } else if (row.verdict == LineVerdict::OtherStation) {
            ++batch.counts.skipped;
        } else {
            batch.refused.push_back({slice.offset + at, text.size(), sha, std::string(text.substr(0, kHeadBytes)),
                                     row.reason.empty() ? "not a record" : row.reason});
            ++batch.counts.refused;
        }
    }
    return batch;
}

// The next batch's lines of a slice, made into rows: on threads of their own
// while the batch before is in the server, a share of the lines each (a
// line's JSON costs the client more than its row costs the server). It ends
// at limit (a place in the slice) when it reaches it.
Uploader::Batch Uploader::Prepare(const RecordSlice& slice, size_t from, size_t limit) const {
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kPrepareThreads);
    const size_t share = std::max(kLinesPerThread, (m_options.batchLines + threads - 1) / threads);
    std::vector<size_t> cuts = {from};
    size_t to = from;
    for (size_t lines = 0; to < slice.bytes.size() && to < limit && lines < m_options.batchLines;) {
        to = slice.bytes.find('\n', to) + 1;
        if (++lines % share == 0) cuts.push_back(to);
    }
    if (cuts.back() != to) cuts.push_back(to);
    std::vector<std::future<Batch>> shares;
    for (size_t k = 1; k + 1 < cuts.size(); ++k)
        shares.push_back(std::async(std::launch::async, &Uploader::PrepareLines, this, std::cref(slice), cuts[k],
                                    cuts[k + 1]));
    Batch batch = PrepareLines(slice, from, cuts.size() > 1 ? cuts[1] : from);
    for (std::future<Batch>& f : shares) {
        Batch part = f.get();
        batch.to = part.to;
        batch.acknowledged += part.acknowledged;
        batch.counts += part.counts;
        std::move(part.rows.begin(), part.rows.end(), std::back_inserter(batch.rows));
        std::move(part.refused.begin(), part.refused.end(), std::back_inserter(batch.refused));
    }
    batch.begin = slice.offset + batch.from;
    batch.end = slice.offset + batch.to;
    return batch;
}

// The slice after one, read and its first batch made while the slice's last
// batch is in the server. Used when the cursor, once that batch is
// committed, is where it begins.
struct Uploader::Ahead {
    std::string source;
    RecordSlice slice;
    bool read = false;
    std::future<Batch> first;
};

void Uploader::ReadAhead(const std::string& source, const RecordSlice& slice) {
    m_ahead.reset();
    if (slice.offset + slice.bytes.size() >= slice.size) return;  // nothing after it yet
    m_ahead = std::make_unique<Ahead>();
    Ahead& ahead = *m_ahead;
    ahead.source = source;
    ahead.first = std::async(std::launch::async, [this, &ahead, offset = slice.offset + slice.bytes.size()] {
        ahead.read = ReadRecordSlice(ahead.source, offset, kSliceBytes, ahead.slice);
        return ahead.read && ahead.slice.oversizeEnd == 0 ? Prepare(ahead.slice, 0, ahead.slice.bytes.size())
                                                           : Batch{};
    });
}

void Uploader::UploadSlice(const std::string& source, std::shared_ptr<const RecordSlice> given,
                           std::future<Batch> first) {
    // Batches made from the slice are waited for (next's end) before it goes.
    const std::shared_ptr<const RecordSlice> slice = std::move(given);
    std::future<Batch> next = std::move(first);
    // Batches sent before (committed, the cursor not moved: a kill) are sent
    // again in batches that end where the database's counts end, so that
    // they are not counted again.
    const auto prepare = [this, &slice](size_t from) {
        const size_t limit =
            m_countedTo > slice->offset + from ? size_t(m_countedTo - slice->offset) : slice->bytes.size();
        return std::async(std::launch::async, &Uploader::Prepare, this, std::cref(*slice), from, limit);
    };
    if (!next.valid()) next = prepare(0);
    for (;;) {
        Batch batch = next.get();
        if (batch.acknowledged == 0) return;
        // The next batch is made once the one before this one is committed
        // and let go: two batches' rows in memory, not three.
        const size_t to = batch.to;
        Fly(source, slice, std::move(batch));
        if (to >= slice->bytes.size()) {
            ReadAhead(source, *slice);
            return;
        }
        next = prepare(to);
    }
}

// The slice read ahead, when it begins at `at` in the same file (the one
// read: a rotation may have put another at the path since): it and its
// first batch move into slice and first.
bool Uploader::TakeAhead(const std::string& source, uint64_t at, const platform::FileIdentity& read,
                         std::shared_ptr<const RecordSlice>& slice, std::future<Batch>& first) {
    if (!m_ahead) return false;
    std::unique_ptr<Ahead> ahead = std::move(m_ahead);
    ahead->first.wait();
    const platform::FileIdentity identity{ahead->slice.device, ahead->slice.inode};
    if (!ahead->read || ahead->source != source || ahead->slice.offset != at || ahead->slice.bytes.empty() ||
        ahead->slice.oversizeEnd != 0 || m_countedTo > at || identity != platform::IdentityOf(source) ||
        (read != platform::FileIdentity{} && read != identity))
        return false;
    // The batch refers to its slice by place only: it goes with the bytes.
    slice = std::make_shared<const RecordSlice>(std::move(ahead->slice));
    first = std::move(ahead->first);
    return true;
}

void Uploader::Fly(const std::string& source, std::shared_ptr<const RecordSlice> slice, Batch batch) {
    auto flight = std::make_unique<Flight>();
    flight->source = source;
    flight->slice = std::move(slice);
    flight->batch = std::move(batch);
    TakeOff(*flight);
    if (m_flying) {
        std::unique_ptr<Flight> before = std::move(m_flying);
        Land(*before, flight.get());
    }
    m_flying = std::move(flight);
}

static bool ShareAny(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i == *j) return true;
        if (*i < *j) ++i;
        else ++j;
    }
    return false;
}

// While the batch before is in the server, on the other session: its rows
// go in meanwhile, its statements end after that one's. Not beside a batch
// that makes a month partition (which locks cards whole), nor one with a
// record_id of its own (the second row of it would wait for the first).
bool Uploader::Overlaps(const Flight& flight) {
    if (!m_flying || flight.makesMonths || m_flying->makesMonths || ShareAny(flight.ids, m_flying->ids)) return false;
    if (m_flying->session != m_conn.get()) return true;
    if (!m_second && !m_secondRefused) {
        try {
            m_second = OpenSession();
        } catch (const pqxx::failure&) {
            m_secondRefused = true;  // the server's or the role's limit of sessions
        }
    }
    return m_second != nullptr;
}

void Uploader::TakeOff(Flight& flight) {
    const size_t rows = flight.batch.rows.size();
    flight.makesMonths = !MonthsToMake(flight.batch, 0, rows, &m_monthsMade).empty();
    flight.ids.clear();
    for (const Batch::Row& r : flight.batch.rows) flight.ids.push_back(r.recordId);
    std::sort(flight.ids.begin(), flight.ids.end());
    flight.overlapped = Overlaps(flight);
    if (!flight.overlapped) LandFlying();
    flight.session = flight.overlapped && m_flying->session == m_conn.get() ? m_second.get() : m_conn.get();
    flight.state = NewTxState();
    if (flight.overlapped) flight.state.after = m_flying->doneSeen;
    flight.state.letGo = true;
    flight.done = std::promise<void>();
    flight.doneSeen = flight.done.get_future().share();
    flight.sent = std::async(std::launch::async, [this, &flight, rows] {
        try {
            {
                struct Ended {
                    std::promise<void>& done;
                    ~Ended() { done.set_value(); }
                } ended{flight.done};
                flight.tx = std::make_unique<pqxx::work>(*flight.session);
                StoreRows(*flight.tx, flight.state, m_options.record, *flight.slice, flight.batch, 0, rows);
                if (flight.state.after.valid()) flight.state.after.wait();
                StoreRefusedAndCounts(*flight.tx, flight.state, m_options.record, flight.batch);
            }
            Batch in{flight.batch.from, flight.batch.to, flight.batch.begin, flight.batch.end,
                     flight.batch.acknowledged, flight.batch.counts, {}, {}};
            flight.batch = std::move(in);
        } catch (...) {
            flight.tx.reset();  // its locks go now: the other session may wait for them
            throw;
        }
    });
}

// Rolled back, and its batch made again as it was before it was sent (its
// rows' text went as it was sent).
void Uploader::Abort(Flight& flight) {
    if (flight.sent.valid()) flight.sent.wait();
    flight.tx.reset();
    Batch again = PrepareLines(*flight.slice, flight.batch.from, flight.batch.to);
    again.begin = flight.batch.begin;
    again.end = flight.batch.end;
    flight.batch = std::move(again);
}

void Uploader::Land(Flight& flight, Flight* next) {
    try {
        flight.sent.get();
        KillPoint("sent");
        flight.tx->commit();
        flight.tx.reset();
        MonthsCommitted(flight.state);
    } catch (const pqxx::sql_error& e) {
        *m_tx = flight.state;
        Abort(flight);
        // The batch after it counted on it: sent again after it. A batch
        // that waited for the one before it (the two sessions for each
        // other, or past the lock time-out) is sent again alone.
        const bool waited = e.sqlstate() == "40P01" || (flight.overlapped && IsTimeOut(e));
        if ((!IsDataError(e) && !waited) || !flight.session->is_open()) throw;
        if (next) Abort(*next);
        if (waited) SendAlone(*flight.slice, flight.batch);
        else SendOneByOne(*flight.slice, flight.batch);
        Commit(*flight.slice, flight.batch);
        if (next) TakeOff(*next);
        return;
    } catch (...) {
        Abort(flight);
        throw;
    }
    KillPoint("committed");
    Commit(*flight.slice, flight.batch);
}

void Uploader::LandFlying() {
    if (!m_flying) return;
    std::unique_ptr<Flight> flight = std::move(m_flying);
    Land(*flight, nullptr);
}

void Uploader::StartOver(const std::string& why) {
    m_log << "j45x-line upload: " << m_options.record << " " << why << ": reading it again from its beginning\n";
    StartReading(m_cursor, "");
}

// A reading's identity is in the cursor before its first batch is sent, so
// that its counts are found again after a kill.
void Uploader::BeginReading() {
    if (m_cursor.reading.empty()) {
        m_cursor.reading = NewReadingId();
        if (!SaveCursor(m_options.cursor, m_cursor, m_options.stationFiles))
            throw std::runtime_error("cannot write the cursor " + m_options.cursor);
    }
    if (m_alignedReading != m_cursor.reading) {
        pqxx::nontransaction tx(*m_conn);
        m_countedTo = uint64_t(tx.exec_params1(kCountedTo, m_options.record, m_cursor.reading)[0].as<int64_t>());
        m_alignedReading = m_cursor.reading;
    }
}

std::string Uploader::SourceAtCursor() {
    const std::string& record = m_options.record;
    const platform::FileIdentity read{m_cursor.device, m_cursor.inode};
    if (read == platform::FileIdentity{}) return record;
    if (platform::IdentityOf(record) == read) {
        if (!ProvesSameFile(m_cursor, record)) StartOver("was replaced or cut");
        return record;
    }
    const std::string rotated = FindRotated(record, read);
    if (!rotated.empty() && ProvesSameFile(m_cursor, rotated)) return rotated;
    StartOver("was replaced or cut, and is not beside it under another name");
    return record;
}

// A batch of one refused line: the record's bytes [begin, end) counted as
// one line, whose own bytes (without a line feed) end at lineEnd; its first
// 4 KB kept.
Uploader::Batch Uploader::OneRefusedLine(const std::string& source, uint64_t begin, uint64_t end, uint64_t lineEnd,
                                         const std::string& reason) {
    Batch batch;
    batch.begin = begin;
    batch.end = end;
    std::string head;
    platform::FileIdentity identity;
    platform::ReadFileRange(source, begin, kHeadBytes, head, identity);
    batch.refused.push_back({begin, lineEnd - begin, LongLineSha256(source, begin, lineEnd, false), head, reason});
    batch.counts.lines = batch.counts.refused = 1;
    return batch;
}

// The rotated record once read to its end: on to the file rotated after it,
// or the new record, when there is one. A last line left without its line
// feed is refused.
bool Uploader::MoveOnFromRotated(const std::string& source, const RecordSlice& slice) {
    const platform::FileIdentity done{slice.device, slice.inode};
    const NamedFile next = NextRecordFile(m_options.record, done, m_options.cursor);
    if (next.identity == platform::FileIdentity{} || next.identity == done) return false;
    if (slice.size > m_cursor.offset) {
        Batch torn = OneRefusedLine(source, m_cursor.offset, slice.size, slice.size,
                                    "the last line of a rotated record, without its line feed");
        pqxx::work tx(*m_conn);
        *m_tx = NewTxState();
        StoreRefusedAndCounts(tx, *m_tx, m_options.record, torn);
        tx.commit();
        m_cursor.counts += torn.counts;
    }
    m_log << "j45x-line upload: read " << source << " (the record before its rotation) to its end; on to "
          << next.path << "\n";
    StartReadingFile(m_cursor, next.identity);
    if (!SaveCursor(m_options.cursor, m_cursor, m_options.stationFiles))
        throw std::runtime_error("cannot write the cursor " + m_options.cursor);
    return true;
}

// A line longer than a slice: refused, its first 4 KB kept.
void Uploader::RefuseLongLine(const std::string& source, const RecordSlice& slice) {
    m_log << "j45x-line upload: a line of " << (slice.oversizeEnd - slice.offset) << " bytes is refused\n";
    Batch batch = OneRefusedLine(source, slice.offset, slice.oversizeEnd, slice.oversizeEnd - 1,
                                 "longer than " + std::to_string(kSliceBytes) + " bytes");
    if (batch.end > m_countedTo) {
        pqxx::work tx(*m_conn);
        *m_tx = NewTxState();
        StoreRefusedAndCounts(tx, *m_tx, m_options.record, batch);
        tx.commit();
    }
    AdvancePastLine(m_cursor, source, slice.offset, slice.oversizeEnd);
    m_cursor.device = slice.device;
    m_cursor.inode = slice.inode;
    m_cursor.counts += batch.counts;
    m_cursor.lastSuccess = platform::UtcNowIso8601();
    if (!SaveCursor(m_options.cursor, m_cursor, m_options.stationFiles))
        throw std::runtime_error("cannot write the cursor " + m_options.cursor);
}

void Uploader::UploadPending() {
    if (!m_conn && !Connect()) throw ServerFailure("no connection");
    try {
        UploadEachSlice();
    } catch (...) {
        m_flying.reset();  // rolled back: sent again from the cursor
        throw;
    }
}

void Uploader::UploadEachSlice() {
    for (;;) {
        std::shared_ptr<const RecordSlice> taken;
        std::future<Batch> first;
        // The next slice's first batch goes into the server while the last
        // batch of the slice before is committed.
        if (m_flying) {
            const Flight& f = *m_flying;
            const std::string source = f.source;
            if (TakeAhead(source, f.batch.end, {f.slice->device, f.slice->inode}, taken, first)) {
                UploadSlice(source, std::move(taken), std::move(first));
                continue;
            }
            LandFlying();
        }
        const std::string source = SourceAtCursor();
        if (TakeAhead(source, m_cursor.offset, {m_cursor.device, m_cursor.inode}, taken, first)) {
            BeginReading();
            UploadSlice(source, std::move(taken), std::move(first));
            continue;
        }
        auto slice = std::make_shared<RecordSlice>();
        if (!ReadRecordSlice(source, m_cursor.offset, kSliceBytes, *slice)) {
            if (slice->inode == 0 && m_cursor.offset == 0) throw std::runtime_error("cannot read the record " + source);
            // Renamed away since SourceAtCursor looked: looked for again.
            if (CursorReads(m_cursor, platform::IdentityOf(source))) StartOver("was replaced or cut");
            continue;
        }
        if (!CursorReads(m_cursor, {slice->device, slice->inode})) continue;
        if (slice->oversizeEnd == 0 && slice->bytes.empty()) {
            if (source != m_options.record && MoveOnFromRotated(source, *slice)) continue;
            return;
        }
        BeginReading();
        if (slice->oversizeEnd != 0) RefuseLongLine(source, *slice);
        else UploadSlice(source, std::move(slice), {});
    }
}

int Uploader::Once() {
    uint32_t retryMs = kFirstRetryMs;
    for (int attempt = 1;; ++attempt) {
        try {
            UploadPending();
            return 0;
        } catch (const pqxx::sql_error& e) {
            if (!IsTimeOut(e) || attempt == kOnceAttempts || (m_conn && !m_conn->is_open())) throw;
            SaidWaiting(e, retryMs);
        }
        if (!m_wait) m_wait = std::make_unique<Wait>(m_options.record);
        m_wait->For(uint32_t(double(retryMs) / m_options.timeScale), false);
        if (m_wait->stopped) return 1;
        retryMs = std::min(retryMs * 2, kLastRetryMs);
    }
}

int Uploader::Run() {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    std::string error;
    if (!LoadCursor(m_options.cursor, m_cursor, error)) {
        m_log << "j45x-line upload: " << error << "; reading the record from its beginning\n";
        m_cursor = UploadCursor{};
    }
    if (sodium_init() < 0) {
        m_log << "j45x-line upload: no random source\n";
        return 1;
    }
    if (m_options.follow) {
        m_wait = std::make_unique<Wait>(m_options.record);
        return Follow();
    }
    try {
        return Once();
    } catch (const ServerFailure&) {
        return 1;  // said by Unreachable
    } catch (const pqxx::broken_connection& e) {
        Unreachable(e.what());
    } catch (const pqxx::in_doubt_error& e) {
        Unreachable(e.what());
    } catch (const std::exception& e) {
        m_log << "j45x-line upload: " << e.what() << (std::string(e.what()).back() == '\n' ? "" : "\n");
    }
    return 1;
}

int Uploader::Follow() {
    const auto scaled = [this](uint32_t ms) { return uint32_t(double(ms) / m_options.timeScale); };
    uint32_t retryMs = kFirstRetryMs;
    std::string lastProblem;
    while (!m_wait->stopped) {
        try {
            UploadPending();
            retryMs = kFirstRetryMs;
            if (!lastProblem.empty()) m_log << "j45x-line upload: uploading again\n" << std::flush;
            lastProblem.clear();
            m_wait->For(scaled(kIdleCheckMs), true);
            continue;
        } catch (const ServerFailure&) {
        } catch (const pqxx::broken_connection& e) {
            Unreachable(e.what());
        } catch (const pqxx::in_doubt_error& e) {
            Unreachable(e.what());
        } catch (const pqxx::sql_error& e) {
            if (m_conn && !m_conn->is_open()) Unreachable(e.what());
            else if (IsTimeOut(e)) SaidWaiting(e, retryMs);
            else if (lastProblem != e.what()) m_log << "j45x-line upload: the server refused the upload: " << e.what();
            lastProblem = e.what();
        } catch (const std::exception& e) {
            if (lastProblem != e.what()) m_log << "j45x-line upload: " << e.what() << "\n";
            lastProblem = e.what();
        }
        m_log << std::flush;
        if ((m_conn && !m_conn->is_open()) || m_unreachable) Disconnect();
        if (m_second && !m_second->is_open()) m_second.reset();
        m_wait->For(scaled(retryMs), false);
        retryMs = std::min(retryMs * 2, kLastRetryMs);
    }
    m_log << "j45x-line upload: stopped\n";
    return 0;
}

}  // namespace j45x::line
