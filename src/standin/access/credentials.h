// Who may use the service: accounts, API keys, and the keys the service hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "standin/store/secrets.h"
#include "standin/store/store.h"

namespace standin {

// An account as the operator gives it; only its salted hash is kept.
struct Account {
  std::string name;
  std::string password;
};

// Whom a temporary or results key was issued for: the account whose
// password the test authenticated with (empty for an API key) and, for a
// test that the control server started, the agent and the test's number.
struct KeyOwner {
  std::string account;
  std::string machine;
  uint64_t test = 0;  // 0: not a started test
};

class Credentials {
 public:
  using Clock = std::chrono::steady_clock;
  // A results key is posted with at the end of its test, minutes after it
  // was issued; a day leaves room for a slow test and keeps a busy fleet's
  // keys from piling up for as long as the service runs.
  static constexpr std::chrono::hours kResultsKeyLife{24};

  // now: the clock of the keys' lives; tests hand in their own.
  Credentials(std::vector<std::string> apiKeys, std::chrono::seconds tempKeyTtl,
              std::function<Clock::time_point()> now = Clock::now)
      : apiKeys_(std::move(apiKeys)), ttl_(tempKeyTtl), now_(std::move(now)) {}

  // Makes sure every account has a salted hash in the store; only the hashes
  // are kept afterwards.
  [[nodiscard]] std::optional<ploz::Error> LoadAccounts(const std::vector<Account>& accounts,
                                                        Store* store);

  bool CheckPassword(const std::string& name, const std::string& password) const;
  bool HasUser(const std::string& name) const;
  bool IsApiKey(const std::string& key) const;

  // With a secret, temporary keys carry their expiry and a signature, so
  // that test servers on other hosts, given the same secret, can check them
  // without this service. Set before the first key is issued.
  void SetKeySecret(std::string secret) {
    ploz::MutexLock lock(mu_);
    keySecret_ = std::move(secret);
  }

  // A fresh temporary key, remembered with the client version and owner it
  // was issued to.
  std::string IssueTempKey(const std::string& clientVersion, KeyOwner owner = {});
  // Issued here and not expired, or signed with the key secret and not expired.
  bool IsLiveTempKey(const std::string& key);
  // The client version a live temporary key was issued to.
  std::optional<std::string> TempKeyVersion(const std::string& key);
  std::optional<KeyOwner> TempKeyOwner(const std::string& key);

  // Live for kResultsKeyLife.
  std::string IssueResultsKey(KeyOwner owner = {});
  bool IsResultsKey(const std::string& key);
  std::optional<KeyOwner> ResultsKeyOwner(const std::string& key);

 private:
  struct TempKey {
    std::string version;
    KeyOwner owner;
    Clock::time_point expires;
  };
  struct ResultsKey {
    KeyOwner owner;
    Clock::time_point expires;
  };
  // Every key of both kinds lives as long as the others of its kind, so
  // they expire in the order they were issued: the queues below hold that
  // order and dropping the expired ones costs only what is dropped.
  void DropExpiredLocked() REQUIRES(mu_);
  // The live entry of key, or null; an expired one is dropped.
  const TempKey* LiveTempKeyLocked(const std::string& key) REQUIRES(mu_);

  const std::vector<std::string> apiKeys_;
  const std::chrono::seconds ttl_;
  const std::function<Clock::time_point()> now_;
  mutable ploz::Mutex mu_;
  std::map<std::string, PasswordHash> accounts_ GUARDED_BY(mu_);
  std::map<std::string, TempKey> tempKeys_ GUARDED_BY(mu_);
  std::map<std::string, ResultsKey> resultsKeys_ GUARDED_BY(mu_);
  std::deque<std::pair<Clock::time_point, std::string>> tempKeyOrder_ GUARDED_BY(mu_);
  std::deque<std::pair<Clock::time_point, std::string>> resultsKeyOrder_ GUARDED_BY(mu_);
  std::string keySecret_ GUARDED_BY(mu_);
};

}  // namespace standin
