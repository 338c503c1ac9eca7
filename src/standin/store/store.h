// The SQLite database in the state directory: stored results and accounts.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "standin/store/secrets.h"

namespace standin {

struct StoredResult {
  std::string id;
  std::string created;   // UTC, RFC 3339
  std::string key;       // the results key the envelope carried
  std::string envelope;  // the bytes as posted
  std::string document;  // the "json" member, parsed and written back compactly
  std::string annotation;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when needed) the database at path.
  [[nodiscard]] std::optional<ploz::Error> Open(const std::string& path);

  // Stores r under a fresh id, written into r->id.
  [[nodiscard]] std::optional<ploz::Error> InsertResult(StoredResult* r);
  std::optional<StoredResult> FindResult(const std::string& id);

  std::optional<PasswordHash> FindAccount(const std::string& name);
  [[nodiscard]] std::optional<ploz::Error> PutAccount(const std::string& name,
                                                      const PasswordHash& h);

 private:
  [[nodiscard]] std::optional<ploz::Error> Exec(const char* sql) REQUIRES(mu_);
  ploz::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace standin
