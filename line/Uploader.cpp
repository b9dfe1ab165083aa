#include "Uploader.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "Database.h"
#include "RecordRows.h"
#include "image/ImageChecksum.h"
#include "platform/Host.h"
#include "platform/Paths.h"

namespace j45x::line {

namespace {

// The server went away or refused us for a reason that is not the line's:
// the cursor stays, the batch is sent again later.
struct ServerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr size_t kSliceBytes = size_t(8) << 20;  // read from the record at a time
// The line records have never been above a few KB; anything near this is not one.
constexpr size_t kLineLimit = size_t(1) << 20;
constexpr uint32_t kFirstRetryMs = 1000;
constexpr uint32_t kLastRetryMs = 60000;
// While idle, the record is looked at this often even without a change
// notice (a record on a file system that sends none).
constexpr uint32_t kIdleCheckMs = 5000;

constexpr const char* kCardColumns[] = {
    "record_id", "run_id", "schema_version", "station_id", "line", "slot", "serial", "controller",
    "location", "vendor_id", "device_id", "link_gen", "flash_part", "flash_id", "image_name", "image_size",
    "image_sha256", "image_approval", "release_name", "release_version", "release_manifest_sha256", "mode",
    "pass", "code", "code_text", "attempts", "started", "ended", "host", "version", "operator", "steps", "options"};
constexpr const char* kRunColumns[] = {
    "record_id", "run_id", "schema_version", "station_id", "line", "host", "operator", "version", "mode",
    "controllers", "pass", "exit_code", "image_approval", "release_name", "release_version",
    "release_manifest_sha256", "started", "ended"};

constexpr const char* kAuditColumns[] = {"record_id", "station_id", "time",    "event",
                                          "operator",  "host",       "program", "details"};

constexpr char kCreateStaging[] =
    "CREATE TEMP TABLE IF NOT EXISTS upload_rows (tab text NOT NULL, doc jsonb NOT NULL) ON COMMIT DELETE ROWS";
constexpr char kMakeMonths[] =
    "SELECT j45x_cards_month(m) FROM (SELECT DISTINCT date_trunc('month', (doc->>'ended')::timestamptz) AS m "
    "FROM upload_rows WHERE tab = 'cards') months";

template <size_t N>
std::string InsertFromStaging(const char* table, const char* const (&columns)[N]) {
    std::string list;
    for (const char* c : columns) list += (list.empty() ? "" : ", ") + std::string(c);
    std::string picked;
    for (const char* c : columns) picked += (picked.empty() ? "r." : ", r.") + std::string(c);
    return std::string("INSERT INTO ") + table + " (" + list + ") SELECT " + picked +
           " FROM upload_rows u CROSS JOIN LATERAL jsonb_populate_record(NULL::" + table + ", u.doc) r WHERE u.tab = '" +
           table + "' ON CONFLICT DO NOTHING";
}

// Class 22 (data exception) and 23 (integrity): the row's fault, not the
// server's; anything else could refuse every line and must not skip any.
bool IsDataError(const pqxx::sql_error& e) {
    const std::string state = e.sqlstate();
    return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0;
}

}  // namespace

struct Uploader::Batch {
    size_t from = 0, to = 0;  // the lines' bytes in the slice
    uint64_t lines = 0;       // whole lines, rows or not
    uint64_t skipped = 0;     // lines that are not records (empty lines are neither)
    std::vector<std::pair<RowTable, std::string>> rows;  // table, row as JSON
};

// Waits for a change of the record's folder, a stop signal, or a time.
struct Uploader::Wait {
    int signals = -1;
    int changes = -1;
    bool stopped = false;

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
        pollfd fds[2] = {{signals, POLLIN, 0}, {changes, POLLIN, 0}};
        const int n = ::poll(fds, watch && changes >= 0 ? 2 : 1, int(ms));
        if (n > 0 && (fds[0].revents & POLLIN)) stopped = true;
        char buf[4096];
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
}

Uploader::~Uploader() = default;

void Uploader::KillPoint(const char* point) {
    if (m_killPoint == point && --m_killCount == 0) ::raise(SIGKILL);
}

bool Uploader::Connect() {
    try {
        m_conn = line::Connect(m_options.conninfo);
        pqxx::nontransaction tx(*m_conn);
        tx.exec("SET TimeZone = 'UTC'");
        m_station = tx.exec1("SELECT current_user")[0].as<std::string>();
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
    return true;
}

void Uploader::Unreachable(const std::string& why) {
    if (!m_unreachable) {
        std::string text = why;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        m_log << "j45x-line upload: line database " << DescribeConninfo(m_options.conninfo)
              << " unreachable (" << text << "); retrying" << (m_options.follow ? " with a growing pause" : "")
              << "\n" << std::flush;
    }
    m_unreachable = true;
}

void Uploader::Send(const Batch& batch) {
    pqxx::work tx(*m_conn);
    tx.exec(kCreateStaging);
    {
        pqxx::stream_to copy(tx, "upload_rows", std::vector<std::string>{"tab", "doc"});
        for (const auto& [table, doc] : batch.rows)
            copy << std::make_tuple(std::string(TableName(table)), doc);
        copy.complete();
    }
    tx.exec(kMakeMonths);
    tx.exec(InsertFromStaging("cards", kCardColumns));
    tx.exec(InsertFromStaging("runs", kRunColumns));
    tx.exec(InsertFromStaging("audit", kAuditColumns));
    KillPoint("sent");
    tx.commit();
    KillPoint("committed");
}

void Uploader::SendOneByOne(const Batch& batch) {
    for (const auto& row : batch.rows) {
        Batch one;
        one.rows.push_back(row);
        try {
            Send(one);
        } catch (const pqxx::sql_error& e) {
            if (!IsDataError(e) || !m_conn->is_open()) throw;
            m_log << "j45x-line upload: a line the server refuses is skipped (" << e.sqlstate() << ")\n";
        }
    }
}

void Uploader::Commit(const RecordSlice& slice, size_t bytes, uint64_t lines, uint64_t skipped, uint64_t rows) {
    Advance(m_cursor, slice, bytes, lines);
    m_cursor.skipped += skipped;
    m_cursor.rows += rows;
    m_cursor.lastSuccess = platform::UtcNowIso8601();
    if (!SaveCursor(m_options.cursor, m_cursor)) throw std::runtime_error("cannot write the cursor " + m_options.cursor);
}

// The next batch's lines of a slice, made into rows: on a thread of its own
// while the batch before is in the server.
Uploader::Batch Uploader::Prepare(const RecordSlice& slice, size_t from) const {
    Batch batch;
    batch.from = batch.to = from;
    while (batch.to < slice.bytes.size() && batch.lines < m_options.batchLines) {
        const size_t end = slice.bytes.find('\n', batch.to);
        const std::string_view text(slice.bytes.data() + batch.to, end - batch.to);
        batch.to = end + 1;
        ++batch.lines;
        const LineRow row = RowOfLine(text, m_station);
        if (row.verdict == LineVerdict::Row) batch.rows.emplace_back(row.table, row.row.dump());
        else if (!text.empty()) ++batch.skipped;
    }
    return batch;
}

void Uploader::UploadSlice(const RecordSlice& slice) {
    std::future<Batch> next = std::async(std::launch::async, &Uploader::Prepare, this, std::cref(slice), size_t{0});
    for (;;) {
        const Batch batch = next.get();
        if (batch.lines == 0) return;
        if (batch.to < slice.bytes.size())
            next = std::async(std::launch::async, &Uploader::Prepare, this, std::cref(slice), batch.to);
        if (!batch.rows.empty()) {
            try {
                Send(batch);
            } catch (const pqxx::sql_error& e) {
                if (!IsDataError(e) || !m_conn->is_open()) throw;
                SendOneByOne(batch);
            }
        }
        Commit(slice, batch.to, batch.lines, batch.skipped, batch.rows.size());
        if (batch.to >= slice.bytes.size()) return;
    }
}

bool Uploader::StartOverIfReplaced(RecordSlice& slice) {
    const bool readable = ReadRecordSlice(m_options.record, m_cursor.offset, kSliceBytes, slice);
    if (readable && CursorMatches(m_cursor, slice)) return false;
    if (!readable && slice.inode == 0 && m_cursor.offset == 0)
        throw std::runtime_error("cannot read the record " + m_options.record);
    m_log << "j45x-line upload: " << m_options.record << " was replaced or cut: reading it again from its beginning\n";
    m_cursor = UploadCursor{};
    return true;
}

void Uploader::UploadPending() {
    if (!m_conn && !Connect()) throw ServerFailure("no connection");
    for (;;) {
        RecordSlice slice;
        if (StartOverIfReplaced(slice)) continue;
        if (slice.oversizeEnd != 0) {
            m_log << "j45x-line upload: a line of " << (slice.oversizeEnd - slice.offset) << " bytes is skipped\n";
            RecordSlice after;
            ReadRecordSlice(m_options.record, slice.oversizeEnd, 0, after);
            m_cursor.offset = slice.oversizeEnd;
            m_cursor.beforeSha256 = Sha256Hex(after.before);
            m_cursor.lines += 1;
            m_cursor.skipped += 1;
            if (!SaveCursor(m_options.cursor, m_cursor)) throw std::runtime_error("cannot write the cursor");
            continue;
        }
        if (slice.bytes.empty()) return;
        UploadSlice(slice);
    }
}

int Uploader::Run() {
    std::string error;
    if (!LoadCursor(m_options.cursor, m_cursor, error)) {
        m_log << "j45x-line upload: " << error << "; reading the record from its beginning\n";
        m_cursor = UploadCursor{};
    }
    if (m_options.follow) return Follow();
    try {
        UploadPending();
        return 0;
    } catch (const ServerFailure&) {
        return 1;  // said by Unreachable
    } catch (const pqxx::broken_connection& e) {
        Unreachable(e.what());
    } catch (const pqxx::in_doubt_error& e) {
        Unreachable(e.what());
    } catch (const std::exception& e) {
        m_log << "j45x-line upload: " << e.what() << "\n";
    }
    return 1;
}

int Uploader::Follow() {
    m_wait = std::make_unique<Wait>(m_options.record);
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
            else if (lastProblem != e.what()) m_log << "j45x-line upload: the server refused the upload: " << e.what();
            lastProblem = e.what();
        } catch (const std::exception& e) {
            if (lastProblem != e.what()) m_log << "j45x-line upload: " << e.what() << "\n";
            lastProblem = e.what();
        }
        m_log << std::flush;
        if (m_conn && !m_conn->is_open()) m_conn.reset();
        if (m_unreachable) m_conn.reset();
        m_wait->For(scaled(retryMs), false);
        retryMs = std::min(retryMs * 2, kLastRetryMs);
    }
    m_log << "j45x-line upload: stopped\n";
    return 0;
}

}  // namespace j45x::line
