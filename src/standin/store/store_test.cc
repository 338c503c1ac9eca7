/*
 * Runs Store against real SQLite databases in temporary directories. The StoreTest fixture opens a
 * new one for each of its tests, while the upgrade test writes older schemas with plain SQLite
 * calls and then opens them through Store. What goes in through the public calls is read back
 * through them, so a slip in the SQL, the order of columns or the bindings shows up as a wrong
 * member. Results stored within one second share their time, so the order of insertion matters to
 * the listings.
 */
#include "standin/store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so tmpl must be a writable string and is
    // copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(store_.Open(dir_ + "/db.sqlite"), std::nullopt);
  }
  // store_ is destroyed after TearDown, so the directory goes while the database is still open,
  // which POSIX allows. Removing the whole directory also takes the extra files that WAL mode
  // keeps beside the database.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  Store store_;
};

// Every member goes in and comes back byte for byte: text with bytes a C
// string would cut, an empty member, and an envelope stored as a blob.
TEST_F(StoreTest, ResultsComeBackAsStored) {
  // The length 4 is given because construction from the literal alone would stop at the zero byte.
  // The empty envelope shows that it is stored as an empty blob, which the NOT NULL column
  // accepts, and not as NULL.
  const std::string envelopes[] = {std::string("\x1f\x8b\0\xff", 4), "", "{\"json\":{}}"};
  for (const std::string& envelope : envelopes) {
    StoredResult r;
    // A binding or a read that stopped at the zero byte would give back just "k".
    r.key = std::string("k\0ey", 4);
    r.envelope = envelope;
    r.document = "{\"a\":1}";
    r.annotation = "";
    ASSERT_EQ(store_.InsertResult(&r), std::nullopt);
    // InsertResult asks for 8 random bytes, and each makes two hex digits.
    EXPECT_EQ(r.id.size(), 16u);
    EXPECT_FALSE(r.created.empty());
    std::optional<StoredResult> got = store_.FindResult(r.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, r.id);
    EXPECT_EQ(got->created, r.created);
    EXPECT_EQ(got->key, r.key);
    EXPECT_EQ(got->envelope, envelope);
    EXPECT_EQ(got->document, r.document);
    EXPECT_EQ(got->annotation, r.annotation);
  }
  // A lookup of an id of the right length that was not handed out gives nullopt, as does an empty
  // one.
  EXPECT_EQ(store_.FindResult("0000000000000000"), std::nullopt);
  EXPECT_EQ(store_.FindResult(""), std::nullopt);
}

TEST_F(StoreTest, AnAccountIsReplacedByName) {
  EXPECT_FALSE(store_.FindAccount("ann").has_value());
  ASSERT_EQ(store_.PutAccount("ann", {"00ff", "abcd", 1000}), std::nullopt);
  // Stored between the two writes of ann, so the checks below also show that replacing ann leaves
  // bob alone.
  ASSERT_EQ(store_.PutAccount("bob", {"11", "22", 7}), std::nullopt);
  ASSERT_EQ(store_.PutAccount("ann", {"01", "02", 2000}), std::nullopt);
  struct Case {
    const char* name;
    const char* salt;
    const char* hash;
    int iterations;
  } cases[] = {{"ann", "01", "02", 2000}, {"bob", "11", "22", 7}};
  for (const Case& c : cases) {
    std::optional<PasswordHash> got = store_.FindAccount(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->salt, c.salt);
    EXPECT_EQ(got->hash, c.hash);
    EXPECT_EQ(got->iterations, c.iterations);
  }
  // Names match whole: the beginning of a stored name finds nothing.
  EXPECT_FALSE(store_.FindAccount("an").has_value());
}

// Files as the first and the second schema wrote them: each opens,
// upgrades in place, keeps its rows and takes schedules; opened again it
// stays as it is. A file of a later schema is refused.
TEST(StoreUpgradeTest, FilesOfEarlierSchemasOpenAndKeepTheirRows) {
  // Written out here and not shared with Store, so that a change to the SQL in Open cannot change
  // what these databases look like. No user_version is set, so Upgrade reads 0 and runs all its
  // steps.
  const std::string firstSchema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE results (id TEXT PRIMARY KEY, created TEXT NOT NULL,"
      " results_key TEXT NOT NULL, envelope BLOB NOT NULL, document TEXT NOT"
      " NULL, annotation TEXT NOT NULL);"
      "CREATE TABLE accounts (name TEXT PRIMARY KEY, salt TEXT NOT NULL,"
      " hash TEXT NOT NULL, iterations INTEGER NOT NULL);"
      "INSERT INTO accounts VALUES ('ann', '01', '02', 2000);";
  // Already has the columns and indexes that Upgrade adds below version 2. With user_version at 2
  // it must skip them, or the upgrade fails on a duplicate column.
  const std::string secondSchema =
      firstSchema +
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
      "CREATE INDEX results_by_account ON results (account, created);"
      "PRAGMA user_version = 2;";
  // The expected owner and figure after the upgrade. A row of the first schema had neither, so it
  // comes back with empty names and no figure; the row of the second schema must keep ann, lab-0
  // and 5000.
  struct Case {
    const char* what;
    std::string sql;  // the tables and one stored result
    const char* account;
    const char* machine;
    std::optional<int64_t> downloadBps;
  } cases[] = {
      {"the first schema",
       firstSchema + "INSERT INTO results VALUES ('00000000000000aa', '2026-12-01T10:00:00Z',"
                     " 'k1', x'7b7d', '{\"a\":1}', 'old');",
       "", "", std::nullopt},
      {"the second schema",
       secondSchema +
           "INSERT INTO results (id, created, results_key, envelope, document, annotation,"
           " account, machine, download_bps) VALUES ('00000000000000aa', '2026-12-01T10:00:00Z',"
           " 'k1', x'7b7d', '{\"a\":1}', 'old', 'ann', 'lab-0', 5000);",
       "ann", "lab-0", 5000},
  };
  for (const Case& c : cases) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-upgrade-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string path = tmpl + "/db.sqlite";
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
      // Closed before Store opens the same path, so no second connection is left to hold a lock.
      sqlite3_close(db);
    }
    // Round 0 upgrades the database and adds rows. Round 1 opens it at version 3, where Upgrade
    // returns early, and must find the same rows. The store is local to the loop body, so its
    // connection is closed between the rounds.
    for (int round = 0; round < 2; ++round) {
      Store store;
      ASSERT_EQ(store.Open(path), std::nullopt) << c.what << ", round " << round;
      std::optional<StoredResult> old = store.FindResult("00000000000000aa");
      ASSERT_TRUE(old.has_value()) << c.what;
      EXPECT_EQ(old->created, "2026-12-01T10:00:00Z");
      EXPECT_EQ(old->key, "k1");
      // The SQL above stored this as x'7b7d'; it comes back as the same two bytes.
      EXPECT_EQ(old->envelope, "{}");
      EXPECT_EQ(old->document, "{\"a\":1}");
      EXPECT_EQ(old->annotation, "old");
      EXPECT_EQ(old->account, c.account) << c.what;
      EXPECT_EQ(old->machine, c.machine) << c.what;
      EXPECT_EQ(old->serverId, std::nullopt);
      EXPECT_EQ(old->figures.downloadBps, c.downloadBps) << c.what;
      ASSERT_TRUE(store.FindAccount("ann").has_value());
      EXPECT_EQ(store.FindAccount("ann")->iterations, 2000);
      // Written in the first round only, so the counts of 1 below hold in both rounds and would
      // show a row lost or doubled by the second open.
      if (round == 0) {
        StoredResult r;
        r.account = "ann";
        r.machine = "lab-1";
        r.document = "{}";
        ASSERT_EQ(store.InsertResult(&r), std::nullopt);
        ASSERT_EQ(store.PutSchedule({"lab-1", 3600, 0.5}), std::nullopt) << c.what;
        ASSERT_EQ(store.PutAgentTurns({{"lab-1", "ann", 1234}}), std::nullopt) << c.what;
      }
      // Each agent's latest result, those stored before the upgrade too.
      ploz::ErrorOr<std::vector<StoredResult>> latest = store.LatestAgentResults();
      ASSERT_TRUE(latest.ok());
      std::vector<std::string> agents;
      for (const StoredResult& r : latest.value()) agents.push_back(r.account + "/" + r.machine);
      // An empty machine name starts with the terminating zero, which makes the condition false.
      // lab-0 was stored before the upgrade and tests the filling of latest_results; lab-1 came
      // after it and tests the trigger. The first schema's row has no machine, so it belongs to no
      // agent and only lab-1 is expected.
      const std::vector<std::string> want = *c.machine
                                                ? std::vector<std::string>{"ann/lab-0", "ann/lab-1"}
                                                : std::vector<std::string>{"ann/lab-1"};
      EXPECT_EQ(agents, want) << c.what << ", round " << round;
      // The members are account, machine, since and limit; the empty braces leave since unset, so
      // no time filter applies.
      ploz::ErrorOr<std::vector<StoredResult>> listed = store.ListResults({"ann", "lab-1", {}, 10});
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(listed.value().size(), 1u) << c.what << ", round " << round;
      ploz::ErrorOr<std::vector<StoredSchedule>> schedules = store.ListSchedules();
      ASSERT_TRUE(schedules.ok()) << c.what;
      ASSERT_EQ(schedules.value().size(), 1u) << c.what;
      EXPECT_EQ(schedules.value()[0].intervalSeconds, 3600);
      ploz::ErrorOr<std::vector<AgentTurn>> turns = store.ListAgentTurns();
      ASSERT_TRUE(turns.ok()) << c.what;
      ASSERT_EQ(turns.value().size(), 1u) << c.what;
      EXPECT_EQ(turns.value()[0].doneUntilMs, 1234);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The tables stay as they are, so the refusal can come only from the number. 4 is one above
    // kSchemaVersion; when that rises, this number and the message expected below must rise too.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 4", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Store newer;
    std::optional<ploz::Error> e = newer.Open(path);
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->message().find("schema 4 is newer"), std::string::npos) << e->message();
    std::filesystem::remove_all(tmpl);
  }
}

// Schedules by machine (the fleet-wide one under the empty name), replaced
// and removed; agents' turns replaced in one go.
TEST_F(StoreTest, SchedulesAndTurnsAreReplacedByMachine) {
  ASSERT_EQ(store_.PutSchedule({"", 3600, 1}), std::nullopt);
  ASSERT_EQ(store_.PutSchedule({"lab-1", 600, 0.25}), std::nullopt);
  // The second schedule for lab-1 replaces the first, so two schedules remain in all, counting the
  // one under the empty name.
  ASSERT_EQ(store_.PutSchedule({"lab-1", 900, 0.5}), std::nullopt);
  ploz::ErrorOr<bool> gone = store_.DeleteSchedule("lab-2");
  ASSERT_TRUE(gone.ok());
  // Deleting a schedule that does not exist is a success with the answer false, not an error.
  EXPECT_FALSE(gone.value());
  ploz::ErrorOr<std::vector<StoredSchedule>> all = store_.ListSchedules();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 2u);
  // Listed by machine, so the empty name sorts first and lab-1 follows with its later values, 900
  // and 0.5.
  EXPECT_EQ(all.value()[0].machine, "");
  EXPECT_EQ(all.value()[1].intervalSeconds, 900);
  EXPECT_EQ(all.value()[1].slip, 0.5);
  gone = store_.DeleteSchedule("");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone.value());
  EXPECT_EQ(store_.ListSchedules().value().size(), 1u);

  ASSERT_EQ(store_.PutAgentTurns({{"lab-1", "ann", 10}, {"lab-2", "bob", 20}}), std::nullopt);
  // Names lab-1 alone. lab-2 must keep its 20, since a call replaces the turns it is given and not
  // the whole table.
  ASSERT_EQ(store_.PutAgentTurns({{"lab-1", "ann", 30}}), std::nullopt);
  ploz::ErrorOr<std::vector<AgentTurn>> turns = store_.ListAgentTurns();
  ASSERT_TRUE(turns.ok());
  std::map<std::string, int64_t> byMachine;
  // ListAgentTurns promises no order, so the turns are compared through a map.
  for (const AgentTurn& t : turns.value()) byMachine[t.machine] = t.doneUntilMs;
  EXPECT_EQ(byMachine, (std::map<std::string, int64_t>{{"lab-1", 30}, {"lab-2", 20}}));
}

// Owners, figures and the listing's filters: an account sees its own rows
// only, newest first, and a missing figure stays missing.
TEST_F(StoreTest, ListingsFilterByAccountMachineAndTime) {
  struct Row {
    const char* account;
    const char* machine;
    std::optional<int64_t> down;
  } rows[] = {{"ann", "lab-1", 1000},
              {"ann", "lab-2", std::nullopt},
              {"bob", "lab-1", 3000},
              {"ann", "lab-1", 4000},
              {"ann", "", 5000}};
  // ids[i] is the id that rows[i] was stored under, which lets the cases below name results by
  // index.
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    StoredResult r;
    r.account = row.account;
    r.machine = row.machine;
    r.address = "198.18.0.2";
    r.serverId = 1001;
    r.figures.downloadBps = row.down;
    r.figures.idleLatencyMs = 12.5;
    ASSERT_EQ(store_.InsertResult(&r), std::nullopt);
    ids.push_back(r.id);
  }
  // The time of the first row. Used as since, it must still let that row through, which shows that
  // the bound is inclusive.
  const std::string created = store_.FindResult(ids[0])->created;
  // Rows 0, 1, 3 and 4 are ann's and row 2 is bob's. Later rows come first even within one second,
  // hence 4, 3, 1, 0. The machine lab-1 narrows that to 3 and 0, and a limit of 1 leaves 3. The
  // machine name with quotes in it matches nothing because it is bound as a value and is not read
  // as SQL, and a since far in the future shuts out every row.
  struct Case {
    ResultQuery q;
    std::vector<size_t> want;  // indices into rows, in the order listed
  } cases[] = {
      {{"ann", {}, {}, 100}, {4, 3, 1, 0}},
      {{"ann", "lab-1", {}, 100}, {3, 0}},
      {{"ann", "lab-1", {}, 1}, {3}},
      {{"bob", {}, {}, 100}, {2}},
      {{"carl", {}, {}, 100}, {}},
      {{"ann", "lab-1' OR '1'='1", {}, 100}, {}},
      {{"ann", {}, created, 100}, {4, 3, 1, 0}},
      {{"ann", {}, "2999-01-01T00:00:00Z", 100}, {}},
  };
  for (const Case& c : cases) {
    ploz::ErrorOr<std::vector<StoredResult>> got = store_.ListResults(c.q);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> want;
    for (size_t i : c.want) want.push_back(ids[i]);
    std::vector<std::string> gotIds;
    for (const StoredResult& r : got.value()) gotIds.push_back(r.id);
    EXPECT_EQ(gotIds, want) << c.q.account << " " << c.q.machine.value_or("*") << " "
                            << c.q.since.value_or("*") << " " << c.q.limit;
  }
  // Row 1 was stored without a download figure, which must come back as nullopt and not as 0,
  // while the figures next to it keep their values. 12.5 is exact in binary, so plain equality
  // will do.
  std::optional<StoredResult> r = store_.FindResult(ids[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->address, "198.18.0.2");
  EXPECT_EQ(r->serverId, 1001);
  EXPECT_EQ(r->figures.downloadBps, std::nullopt);
  EXPECT_EQ(r->figures.idleLatencyMs, 12.5);

  ploz::ErrorOr<std::vector<StoredResult>> latest = store_.LatestAgentResults();
  ASSERT_TRUE(latest.ok());
  std::vector<std::string> latestIds;
  for (const StoredResult& l : latest.value()) latestIds.push_back(l.id);
  // Ordered by account, then machine. For ann's lab-1 row 3 has replaced row 0, her lab-2 has row
  // 1, and bob's lab-1 keeps row 2 because the account is part of the key. Row 4 has no machine,
  // so the trigger passes it over.
  EXPECT_EQ(latestIds, (std::vector<std::string>{ids[3], ids[1], ids[2]}));
}

}  // namespace
}  // namespace standin
