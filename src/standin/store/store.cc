/*
 * Keeps results, accounts, schedules and agents' turns in SQLite over one connection that mu_
 * guards. Open makes the first schema's tables and runs Upgrade, and has to succeed before the
 * other calls. Those pass their SQL and values to a Statement, which has taken its first step by
 * the time it is constructed, so they look at rc() at once and read or step on from there.
 * Listings go through Rows and ListedResult, which depend on the column order of
 * PLOZ_LISTED_COLUMNS. A trigger in the database keeps latest_results in step with results, so
 * InsertResult does nothing for it.
 */
#include "standin/store/store.h"

#include <ctime>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

namespace standin {
namespace {

// Bytes bound as a blob rather than as text.
struct Blob {
  // Explicit, so a value is bound as a blob only where the call names Blob.
  explicit Blob(std::string_view b) : bytes(b) {}
  // A view, not a copy: the bytes must last until the Statement is constructed, which is when
  // SQLite copies them.
  std::string_view bytes;
};
using Value = std::variant<std::string_view, Blob, int, int64_t, double, std::monostate>;

// A figure that may be missing, bound as NULL then.
template <class T>
Value Maybe(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  // For a string this is a view into the caller's optional, so that must outlive the Statement's
  // construction.
  return *v;
}

// One statement, prepared, bound and stepped once on construction, and
// finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::initializer_list<Value> values) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    // s_ is null after a failed preparation. rc_ then holds the failure's code, neither SQLITE_ROW
    // nor SQLITE_DONE, so callers must test rc() before they read a column.
    if (rc_ != SQLITE_OK) return;
    int i = 0;
    for (const Value& v : values) {
      // Raised before use because parameters count from 1; columns count from 0.
      ++i;
      if (const auto* text = std::get_if<std::string_view>(&v)) {
        // An empty std::string still has a non-null data(), so it is bound as empty text and not
        // as NULL, which the NOT NULL columns would refuse.
        sqlite3_bind_text(s_, i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else if (const auto* blob = std::get_if<Blob>(&v)) {
        sqlite3_bind_blob(s_, i, blob->bytes.data(), static_cast<int>(blob->bytes.size()),
                          SQLITE_TRANSIENT);
      } else if (const auto* n = std::get_if<int>(&v)) {
        sqlite3_bind_int(s_, i, *n);
      } else if (const auto* n64 = std::get_if<int64_t>(&v)) {
        sqlite3_bind_int64(s_, i, *n64);
      } else if (const auto* d = std::get_if<double>(&v)) {
        sqlite3_bind_double(s_, i, *d);
      } else {
        sqlite3_bind_null(s_, i);
      }
    }
    // A write without rows to return is finished after this step, and a query stands on its first
    // row.
    rc_ = sqlite3_step(s_);
  }
  // The next row: SQLITE_ROW, SQLITE_DONE or a failure's code.
  int Next() { return rc_ = sqlite3_step(s_); }
  ~Statement() { sqlite3_finalize(s_); }
  // A copy would finalize the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_ROW with a row to read, SQLITE_DONE, or the failure's code.
  int rc() const { return rc_; }
  std::string Column(int i) const {
    // The blob is fetched before its length, because sqlite3_column_bytes counts the form last
    // asked for. NULL and empty values both give a null pointer here and so an empty string.
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int IntColumn(int i) const { return sqlite3_column_int(s_, i); }
  std::optional<int64_t> Int64Column(int i) const {
    // SQLite reads NULL as 0, so the type is tested first to keep a missing figure apart from a
    // measured zero.
    if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s_, i);
  }
  std::optional<double> DoubleColumn(int i) const {
    if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s_, i);
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  // The code of the last step, or of the preparation when that failed.
  int rc_;
};

// UTC at a fixed width, as in 2026-12-01T10:00:00Z, so comparing the text compares the times.
// ListResults relies on that for its time filter and its order. Results stored within one second
// get equal text.
std::string NowUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The columns a listing reads, in the order ListedResult takes them.
#define PLOZ_LISTED_COLUMNS                                                                   \
  "id, created, results_key, annotation, account, address, machine, server_id, download_bps," \
  " upload_bps, idle_latency_ms, download_latency_ms, upload_latency_ms, bytes_down, bytes_up"

// Reads columns 0 to 14 by number, so a column added to the macro has to be matched here, and it
// also moves envelope and document, which FindResult reads at 15 and 16. Those two members stay
// empty in a listing.
StoredResult ListedResult(const Statement& st) {
  StoredResult r;
  r.id = st.Column(0);
  r.created = st.Column(1);
  r.key = st.Column(2);
  r.annotation = st.Column(3);
  r.account = st.Column(4);
  r.address = st.Column(5);
  r.machine = st.Column(6);
  r.serverId = st.Int64Column(7);
  // Filled by position in the order ResultFigures declares its members: 8 is download_bps, 14 is
  // bytes_up.
  r.figures = {st.Int64Column(8),   st.Int64Column(9),  st.DoubleColumn(10), st.DoubleColumn(11),
               st.DoubleColumn(12), st.Int64Column(13), st.Int64Column(14)};
  return r;
}

// Every row of a statement that lists results.
ploz::ErrorOr<std::vector<StoredResult>> Rows(sqlite3* db, Statement& st) {
  std::vector<StoredResult> out;
  // The constructor has already fetched the first row, so the row is read before Next is called;
  // stepping first would lose it.
  for (; st.rc() == SQLITE_ROW; st.Next()) out.push_back(ListedResult(st));
  // A failure midway also ends the loop, and the rows read so far are dropped in favour of the
  // error.
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db));
  return out;
}

}  // namespace

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

// Runs the statements in sql in order and stops at the first that fails. Those before it keep
// their effect unless a transaction encloses them, which is why Upgrade and PutAgentTurns open
// one.
std::optional<ploz::Error> Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    ploz::Error e(err ? err : "unknown error");
    sqlite3_free(err);
    return e;
  }
  return std::nullopt;
}

std::optional<ploz::Error> Store::Open(const std::string& path) {
  ploz::MutexLock lock(mu_);
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // The handle may exist even though the open failed. Its message is copied into e before the
    // close, which ends the handle's life.
    std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    return ploz::Error("cannot open database " + path + ": " + e);
  }
  // Statements wait up to 5000 ms for another connection's lock before they fail as busy. Set
  // before the setup below, which may itself need the lock.
  sqlite3_busy_timeout(db_, 5000);
  // The tables as the first schema had them; Upgrade brings them up to date.
  std::optional<ploz::Error> e = Exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS results (id TEXT PRIMARY KEY, created TEXT NOT NULL,"
      " results_key TEXT NOT NULL, envelope BLOB NOT NULL, document TEXT NOT NULL,"
      " annotation TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS accounts (name TEXT PRIMARY KEY, salt TEXT NOT NULL,"
      " hash TEXT NOT NULL, iterations INTEGER NOT NULL);");
  // A new database goes through Upgrade too: its user_version is 0, so it gets the later columns
  // and tables the same way as an old one.
  if (!e) e = Upgrade();
  if (e) {
    sqlite3_close(db_);
    // With db_ null the destructor has nothing left to close.
    db_ = nullptr;
    return ploz::Error("cannot set up database " + path + ": " + e->message());
  }
  return std::nullopt;
}

std::optional<ploz::Error> Store::Upgrade() {
  int version = 0;
  {
    // The statement still has its row pending, so the inner scope finalizes it before the
    // upgrade's transaction begins.
    Statement st(db_, "PRAGMA user_version", {});
    if (st.rc() != SQLITE_ROW) return ploz::Error(sqlite3_errmsg(db_));
    version = st.IntColumn(0);
  }
  // A database at 4 is turned away here when kSchemaVersion is 3, before the SQL below could set
  // its version back.
  if (version > kSchemaVersion) {
    return ploz::Error("its schema " + std::to_string(version) + " is newer than this program's " +
                       std::to_string(kSchemaVersion));
  }
  if (version == kSchemaVersion) return std::nullopt;
  // Schema 1 had no version; 2 ties results to accounts and agents and keeps
  // their figures for listing; 3 keeps schedules, each agent's last
  // scheduled turn and each agent's latest result. One transaction: a failed upgrade leaves the
  // file as it was.
  std::string sql = "BEGIN IMMEDIATE;";
  // Version 0 takes this part and the next; version 2 takes only the next, since adding a column
  // that exists is an error. Rows already stored get an empty account, address and machine,
  // because a NOT NULL column can only be added with a default, and NULL for the figures.
  if (version < 2) {
    sql +=
        "ALTER TABLE results ADD COLUMN account TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE results ADD COLUMN address TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE results ADD COLUMN machine TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE results ADD COLUMN server_id INTEGER;"
        "ALTER TABLE results ADD COLUMN download_bps INTEGER;"
        "ALTER TABLE results ADD COLUMN upload_bps INTEGER;"
        "ALTER TABLE results ADD COLUMN idle_latency_ms REAL;"
        "ALTER TABLE results ADD COLUMN download_latency_ms REAL;"
        "ALTER TABLE results ADD COLUMN upload_latency_ms REAL;"
        "ALTER TABLE results ADD COLUMN bytes_down INTEGER;"
        "ALTER TABLE results ADD COLUMN bytes_up INTEGER;"
        "CREATE INDEX results_by_agent ON results (account, machine, created);"
        "CREATE INDEX results_by_account ON results (account, created);";
  }
  // Versions below 3 all need this part. With a single max() SQLite takes the plain column id from
  // the row that holds the maximum, so an agent with rowids 3 and 7 starts with the id of row 7.
  // From then on the trigger replaces the agent's one row at each insert. The version is set
  // inside the transaction, so it cannot change without the tables.
  sql +=
      "CREATE TABLE schedules (machine TEXT PRIMARY KEY, interval_seconds INTEGER NOT NULL,"
      " slip REAL NOT NULL);"
      "CREATE TABLE agent_turns (machine TEXT PRIMARY KEY, account TEXT NOT NULL,"
      " done_until_ms INTEGER NOT NULL);"
      // Each agent's latest result, kept as results are stored: the fleet's
      // pages and every scrape of the metrics ask for it, and finding it in
      // the results themselves reads every result ever stored.
      "CREATE TABLE latest_results (account TEXT NOT NULL, machine TEXT NOT NULL,"
      " result_id TEXT NOT NULL, PRIMARY KEY (account, machine)) WITHOUT ROWID;"
      "INSERT INTO latest_results SELECT account, machine, id FROM (SELECT account, machine,"
      " id, max(rowid) FROM results WHERE machine != '' GROUP BY account, machine);"
      "CREATE TRIGGER results_latest AFTER INSERT ON results WHEN NEW.machine != '' BEGIN"
      " INSERT OR REPLACE INTO latest_results (account, machine, result_id)"
      " VALUES (NEW.account, NEW.machine, NEW.id); END;"
      "PRAGMA user_version = 3;"
      "COMMIT;";
  if (std::optional<ploz::Error> e = Exec(sql.c_str())) {
    // SQLite may have ended the transaction itself, or BEGIN may have failed; autocommit is off
    // only while one is open, so ROLLBACK runs only then. e already holds the first error.
    if (!sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK;");
    return e;
  }
  return std::nullopt;
}

std::optional<ploz::Error> Store::InsertResult(StoredResult* r) {
  ploz::MutexLock lock(mu_);
  // Both are set before the Statement, which binds views of them, and they stay set in r if the
  // insert fails. An id that is already taken fails on the primary key and overwrites nothing.
  r->id = RandomHex(8);
  r->created = NowUtc();
  const ResultFigures& f = r->figures;
  // Values are matched to columns by position alone: seventeen names, seventeen marks and
  // seventeen values in one order.
  Statement st(db_,
               "INSERT INTO results (id, created, results_key, envelope, document, annotation,"
               " account, address, machine, server_id, download_bps, upload_bps,"
               " idle_latency_ms, download_latency_ms, upload_latency_ms, bytes_down, bytes_up)"
               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {r->id, r->created, r->key, Blob{r->envelope}, r->document, r->annotation,
                r->account, r->address, r->machine, Maybe(r->serverId), Maybe(f.downloadBps),
                Maybe(f.uploadBps), Maybe(f.idleLatencyMs), Maybe(f.downloadLatencyMs),
                Maybe(f.uploadLatencyMs), Maybe(f.bytesDown), Maybe(f.bytesUp)});
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

ploz::ErrorOr<std::vector<StoredResult>> Store::ListResults(const ResultQuery& q) {
  ploz::MutexLock lock(mu_);
  // Every part of the query is a bound value; an absent one is NULL, which
  // its test lets through.
  Statement st(db_,
               "SELECT " PLOZ_LISTED_COLUMNS
               " FROM results WHERE account = ? AND (?2 IS NULL OR machine = ?2)"
               " AND (?3 IS NULL OR created >= ?3) ORDER BY created DESC, rowid DESC LIMIT ?4",
               {q.account, Maybe(q.machine), Maybe(q.since), q.limit});
  return Rows(db_, st);
}

ploz::ErrorOr<std::vector<StoredResult>> Store::LatestAgentResults() {
  ploz::MutexLock lock(mu_);
  Statement st(db_,
               "SELECT " PLOZ_LISTED_COLUMNS
               " FROM results WHERE id IN (SELECT result_id FROM latest_results)"
               " ORDER BY account, machine",
               {});
  return Rows(db_, st);
}

std::optional<StoredResult> Store::FindResult(const std::string& id) {
  ploz::MutexLock lock(mu_);
  Statement st(db_, "SELECT " PLOZ_LISTED_COLUMNS ", envelope, document FROM results WHERE id = ?",
               {id});
  // An unknown id and a failed query both end here and look the same to the caller.
  if (st.rc() != SQLITE_ROW) return std::nullopt;
  StoredResult r = ListedResult(st);
  r.envelope = st.Column(15);
  r.document = st.Column(16);
  return r;
}

ploz::ErrorOr<std::vector<StoredSchedule>> Store::ListSchedules() {
  ploz::MutexLock lock(mu_);
  Statement st(db_, "SELECT machine, interval_seconds, slip FROM schedules ORDER BY machine", {});
  std::vector<StoredSchedule> out;
  for (; st.rc() == SQLITE_ROW; st.Next()) {
    // The columns are NOT NULL, so the fallbacks do no more than unwrap the optionals.
    out.push_back({st.Column(0), st.Int64Column(1).value_or(0), st.DoubleColumn(2).value_or(1)});
  }
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return out;
}

std::optional<ploz::Error> Store::PutSchedule(const StoredSchedule& s) {
  ploz::MutexLock lock(mu_);
  Statement st(
      db_, "INSERT OR REPLACE INTO schedules (machine, interval_seconds, slip) VALUES (?, ?, ?)",
      {s.machine, s.intervalSeconds, s.slip});
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

ploz::ErrorOr<bool> Store::DeleteSchedule(const std::string& machine) {
  ploz::MutexLock lock(mu_);
  Statement st(db_, "DELETE FROM schedules WHERE machine = ?", {machine});
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  // Deleting nothing also ends in SQLITE_DONE, so the count of changed rows decides. mu_ is still
  // held, so no other call on this Store can have altered the count.
  return sqlite3_changes(db_) > 0;
}

ploz::ErrorOr<std::vector<AgentTurn>> Store::ListAgentTurns() {
  ploz::MutexLock lock(mu_);
  Statement st(db_, "SELECT machine, account, done_until_ms FROM agent_turns", {});
  std::vector<AgentTurn> out;
  for (; st.rc() == SQLITE_ROW; st.Next()) {
    out.push_back({st.Column(0), st.Column(1), st.Int64Column(2).value_or(0)});
  }
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return out;
}

std::optional<ploz::Error> Store::PutAgentTurns(const std::vector<AgentTurn>& turns) {
  // An empty round takes neither the lock nor a transaction.
  if (turns.empty()) return std::nullopt;
  ploz::MutexLock lock(mu_);
  // One commit for a whole round of the scheduler: a slot of thousands of
  // agents costs a few commits, not one each.
  if (std::optional<ploz::Error> e = Exec("BEGIN IMMEDIATE;")) return e;
  // If a machine occurs twice in turns, the later entry replaces the earlier one.
  for (const AgentTurn& t : turns) {
    Statement st(db_,
                 "INSERT OR REPLACE INTO agent_turns (machine, account, done_until_ms)"
                 " VALUES (?, ?, ?)",
                 {t.machine, t.account, t.doneUntilMs});
    if (st.rc() != SQLITE_DONE) {
      // Built before the ROLLBACK, which would replace the connection's last error with its own
      // outcome.
      ploz::Error e(sqlite3_errmsg(db_));
      (void)Exec("ROLLBACK;");
      return e;
    }
  }
  return Exec("COMMIT;");
}

std::optional<PasswordHash> Store::FindAccount(const std::string& name) {
  ploz::MutexLock lock(mu_);
  Statement st(db_, "SELECT salt, hash, iterations FROM accounts WHERE name = ?", {name});
  if (st.rc() != SQLITE_ROW) return std::nullopt;
  return PasswordHash{st.Column(0), st.Column(1), st.IntColumn(2)};
}

std::optional<ploz::Error> Store::PutAccount(const std::string& name, const PasswordHash& h) {
  ploz::MutexLock lock(mu_);
  // The whole row is replaced, so salt, hash and iterations change together; VerifyPassword needs
  // the three to belong to one another.
  Statement st(db_,
               "INSERT OR REPLACE INTO accounts (name, salt, hash, iterations)"
               " VALUES (?, ?, ?, ?)",
               {name, h.salt, h.hash, h.iterations});
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

}  // namespace standin
