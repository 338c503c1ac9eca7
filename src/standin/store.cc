/*
 * Keeps results and accounts in SQLite over one connection, db_, which the calls share under mu_.
 * Open has to succeed first, since it makes both the connection and the tables. After that an
 * insert or lookup takes the lock, prepares one statement, binds its values, steps it once and
 * leaves the finalizing to Stmt. Writers hand back SQLite's message on failure, while the two
 * finders give nullopt for a failed query just as for an absent row.
 */
#include "standin/store.h"

#include <ctime>

namespace standin {
namespace {

// Finalizes a prepared statement on every way out.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // Finalizing a null statement does nothing, so a failed preparation needs no case of its own.
  ~Stmt() { sqlite3_finalize(s); }
};

// Reads by pointer and length, so zero bytes inside a value survive. The length is asked for after
// the blob, because it counts the bytes of the form last fetched. NULL and empty values both come
// back as an empty string.
std::string Column(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

void Bind(sqlite3_stmt* s, int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v may go away before the
  // step.
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string NowUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

std::optional<ploz::Error> Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    ploz::Error e(err ? err : "unknown error");
    // SQLite allocated the message, so it is freed here, once e has been built from it.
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
    // A failed open can still leave a handle, which holds the message and has to be closed; it is
    // null when SQLite had no memory for it.
    std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    // Cleared so that the destructor does not close the handle again.
    db_ = nullptr;
    return ploz::Error("cannot open database " + path + ": " + e);
  }
  sqlite3_busy_timeout(db_, 5000);
  std::optional<ploz::Error> e = Exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS results (id TEXT PRIMARY KEY, created TEXT NOT NULL,"
      " results_key TEXT NOT NULL, envelope BLOB NOT NULL, document TEXT NOT NULL,"
      " annotation TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS accounts (name TEXT PRIMARY KEY, salt TEXT NOT NULL,"
      " hash TEXT NOT NULL, iterations INTEGER NOT NULL);");
  if (e) return ploz::Error("cannot set up database " + path + ": " + e->message());
  return std::nullopt;
}

std::optional<ploz::Error> Store::InsertResult(StoredResult* r) {
  ploz::MutexLock lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO results (id, created, results_key, envelope, document,"
                         " annotation) VALUES (?, ?, ?, ?, ?, ?)",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return ploz::Error(sqlite3_errmsg(db_));
  }
  // Set after the preparation, so a failure there leaves r untouched; a failed step leaves the new
  // id and time in r with no row stored.
  r->id = RandomHex(8);
  r->created = NowUtc();
  Bind(st.s, 1, r->id);
  Bind(st.s, 2, r->created);
  Bind(st.s, 3, r->key);
  sqlite3_bind_blob(st.s, 4, r->envelope.data(), static_cast<int>(r->envelope.size()),
                    SQLITE_TRANSIENT);
  Bind(st.s, 5, r->document);
  Bind(st.s, 6, r->annotation);
  if (sqlite3_step(st.s) != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

std::optional<StoredResult> Store::FindResult(const std::string& id) {
  ploz::MutexLock lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, created, results_key, envelope, document, annotation"
                         " FROM results WHERE id = ?",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  Bind(st.s, 1, id);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  // Columns count from 0, though parameters count from 1. The values go in by position, so this
  // list and the SELECT must keep the same order.
  return StoredResult{Column(st.s, 0), Column(st.s, 1), Column(st.s, 2),
                      Column(st.s, 3), Column(st.s, 4), Column(st.s, 5)};
}

std::optional<PasswordHash> Store::FindAccount(const std::string& name) {
  ploz::MutexLock lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT salt, hash, iterations FROM accounts WHERE name = ?", -1,
                         &st.s, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  Bind(st.s, 1, name);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  return PasswordHash{Column(st.s, 0), Column(st.s, 1), sqlite3_column_int(st.s, 2)};
}

std::optional<ploz::Error> Store::PutAccount(const std::string& name, const PasswordHash& h) {
  ploz::MutexLock lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO accounts (name, salt, hash, iterations)"
                         " VALUES (?, ?, ?, ?)",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return ploz::Error(sqlite3_errmsg(db_));
  }
  Bind(st.s, 1, name);
  Bind(st.s, 2, h.salt);
  Bind(st.s, 3, h.hash);
  sqlite3_bind_int(st.s, 4, h.iterations);
  if (sqlite3_step(st.s) != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

}  // namespace standin
