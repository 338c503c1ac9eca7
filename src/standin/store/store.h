// The SQLite database in the state directory: stored results and accounts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "standin/store/secrets.h"

namespace standin {

// What a result says in numbers, read once when it is stored; a figure the
// document does not hold is nullopt, never 0.
struct ResultFigures {
  std::optional<int64_t> downloadBps;
  std::optional<int64_t> uploadBps;
  std::optional<double> idleLatencyMs;  // medians of the latency samples by phase
  std::optional<double> downloadLatencyMs;
  std::optional<double> uploadLatencyMs;
  std::optional<int64_t> bytesDown;
  std::optional<int64_t> bytesUp;
};

struct StoredResult {
  std::string id;
  std::string created;   // UTC, RFC 3339
  std::string key;       // the results key the envelope carried
  std::string envelope;  // the bytes as posted
  std::string document;  // the "json" member, parsed and written back compactly
  std::string annotation;
  // Who posted it: the account whose password the test's key was issued
  // for (empty for an API key), the address it was posted from, and for a
  // test that the control server started, the agent's machine name.
  std::string account;
  std::string address;
  std::string machine;
  std::optional<int64_t> serverId;  // the test server the test used, when known
  ResultFigures figures;
};

// Which results to list: always one account's; newest first.
struct ResultQuery {
  std::string account;
  std::optional<std::string> machine;
  // Only results created at or after this time, written like `created`.
  std::optional<std::string> since;
  int limit = 100;
};

// A schedule as kept: one per machine, and the fleet-wide one under the
// empty name, which no agent can log in with.
struct StoredSchedule {
  std::string machine;
  int64_t intervalSeconds = 0;
  double slip = 1.0;
};

// The scheduler's memory of an agent: its account at the last login, and
// the end of the last slot in which it had its scheduled turn (started or
// counted missed), in milliseconds since 1970. A restart reads it back so
// that no agent starts twice in one slot.
struct AgentTurn {
  std::string machine;
  std::string account;
  int64_t doneUntilMs = 0;
};

class Store {
 public:
  // The schema this build writes; Open upgrades older files to it.
  static constexpr int kSchemaVersion = 3;

  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when needed) the database at path and upgrades its
  // schema in place; a file of a newer schema is refused.
  [[nodiscard]] std::optional<ploz::Error> Open(const std::string& path);

  // Stores r under a fresh id and time, written into r->id and r->created.
  [[nodiscard]] std::optional<ploz::Error> InsertResult(StoredResult* r);
  std::optional<StoredResult> FindResult(const std::string& id);
  // Results without their envelope and document.
  ploz::ErrorOr<std::vector<StoredResult>> ListResults(const ResultQuery& q);
  // The latest result of every agent (a result with a machine name), by
  // account and machine, without envelope and document.
  ploz::ErrorOr<std::vector<StoredResult>> LatestAgentResults();

  ploz::ErrorOr<std::vector<StoredSchedule>> ListSchedules();
  // Adds or replaces the schedule of s.machine.
  [[nodiscard]] std::optional<ploz::Error> PutSchedule(const StoredSchedule& s);
  // Whether machine had a schedule, now removed.
  ploz::ErrorOr<bool> DeleteSchedule(const std::string& machine);
  ploz::ErrorOr<std::vector<AgentTurn>> ListAgentTurns();
  // Adds or replaces each in one transaction.
  [[nodiscard]] std::optional<ploz::Error> PutAgentTurns(const std::vector<AgentTurn>& turns);

  std::optional<PasswordHash> FindAccount(const std::string& name);
  [[nodiscard]] std::optional<ploz::Error> PutAccount(const std::string& name,
                                                      const PasswordHash& h);

 private:
  [[nodiscard]] std::optional<ploz::Error> Exec(const char* sql) REQUIRES(mu_);
  [[nodiscard]] std::optional<ploz::Error> Upgrade() REQUIRES(mu_);
  ploz::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace standin
