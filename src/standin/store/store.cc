#include "standin/store/store.h"

#include <ctime>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace standin {
namespace {

// Bytes bound as a blob rather than as text.
struct Blob {
  explicit Blob(std::string_view b) : bytes(b) {}
  std::string_view bytes;
};
using Value = std::variant<std::string_view, Blob, int>;

// One statement, prepared, bound and stepped once on construction, and
// finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::initializer_list<Value> values) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    if (rc_ != SQLITE_OK) return;
    int i = 0;
    for (const Value& v : values) {
      ++i;
      if (const auto* text = std::get_if<std::string_view>(&v)) {
        sqlite3_bind_text(s_, i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else if (const auto* blob = std::get_if<Blob>(&v)) {
        sqlite3_bind_blob(s_, i, blob->bytes.data(), static_cast<int>(blob->bytes.size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int(s_, i, std::get<int>(v));
      }
    }
    rc_ = sqlite3_step(s_);
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_ROW with a row to read, SQLITE_DONE, or the failure's code.
  int rc() const { return rc_; }
  std::string Column(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int IntColumn(int i) const { return sqlite3_column_int(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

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
    std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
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
  r->id = RandomHex(8);
  r->created = NowUtc();
  Statement st(db_,
               "INSERT INTO results (id, created, results_key, envelope, document,"
               " annotation) VALUES (?, ?, ?, ?, ?, ?)",
               {r->id, r->created, r->key, Blob{r->envelope}, r->document, r->annotation});
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

std::optional<StoredResult> Store::FindResult(const std::string& id) {
  ploz::MutexLock lock(mu_);
  Statement st(db_,
               "SELECT id, created, results_key, envelope, document, annotation"
               " FROM results WHERE id = ?",
               {id});
  if (st.rc() != SQLITE_ROW) return std::nullopt;
  return StoredResult{st.Column(0), st.Column(1), st.Column(2),
                      st.Column(3), st.Column(4), st.Column(5)};
}

std::optional<PasswordHash> Store::FindAccount(const std::string& name) {
  ploz::MutexLock lock(mu_);
  Statement st(db_, "SELECT salt, hash, iterations FROM accounts WHERE name = ?", {name});
  if (st.rc() != SQLITE_ROW) return std::nullopt;
  return PasswordHash{st.Column(0), st.Column(1), st.IntColumn(2)};
}

std::optional<ploz::Error> Store::PutAccount(const std::string& name, const PasswordHash& h) {
  ploz::MutexLock lock(mu_);
  Statement st(db_,
               "INSERT OR REPLACE INTO accounts (name, salt, hash, iterations)"
               " VALUES (?, ?, ?, ?)",
               {name, h.salt, h.hash, h.iterations});
  if (st.rc() != SQLITE_DONE) return ploz::Error(sqlite3_errmsg(db_));
  return std::nullopt;
}

}  // namespace standin
