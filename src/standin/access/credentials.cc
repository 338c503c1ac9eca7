#include "standin/access/credentials.h"

#include <cinttypes>
#include <cstdio>

namespace standin {
namespace {

// A signed key: 24 hex digits of randomness, the expiry in Unix seconds as
// 10 decimal digits, and the first 32 hex digits of their HMAC.
constexpr size_t kRandomDigits = 24, kExpiryDigits = 10, kMacDigits = 32;

std::string SignedKey(const std::string& secret, int64_t expiresUnix) {
  char expiry[16];
  std::snprintf(expiry, sizeof expiry, "%010" PRId64, expiresUnix);
  std::string body = RandomHex(kRandomDigits / 2) + expiry;
  return body + MacHex(secret, body).substr(0, kMacDigits);
}

bool SignedKeyLive(const std::string& secret, const std::string& key) {
  if (secret.empty() || key.size() != kRandomDigits + kExpiryDigits + kMacDigits) return false;
  const std::string body = key.substr(0, kRandomDigits + kExpiryDigits);
  if (!ConstantTimeEqual(MacHex(secret, body).substr(0, kMacDigits), key.substr(body.size()))) {
    return false;
  }
  int64_t expires = 0;
  for (char c : body.substr(kRandomDigits)) {
    if (c < '0' || c > '9') return false;
    expires = expires * 10 + (c - '0');
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now < expires;
}

}  // namespace

std::optional<ploz::Error> Credentials::LoadAccounts(const std::vector<Account>& accounts,
                                                     Store* store) {
  std::map<std::string, PasswordHash> loaded;
  for (const Account& a : accounts) {
    std::optional<PasswordHash> h = store->FindAccount(a.name);
    if (!h || !VerifyPassword(a.password, *h)) {
      h = HashPassword(a.password);
      if (std::optional<ploz::Error> e = store->PutAccount(a.name, *h)) {
        return ploz::Error("cannot store account " + a.name + ": " + e->message());
      }
    }
    loaded[a.name] = *h;
  }
  ploz::MutexLock lock(mu_);
  accounts_ = std::move(loaded);
  return std::nullopt;
}

bool Credentials::CheckPassword(const std::string& name, const std::string& password) const {
  std::optional<PasswordHash> h;
  {
    ploz::MutexLock lock(mu_);
    if (auto it = accounts_.find(name); it != accounts_.end()) h = it->second;
  }
  if (!h) {
    // The same work as for a known name, so that the time an answer takes
    // does not tell which names exist.
    static const PasswordHash nobody = HashPassword(RandomHex(16));
    static_cast<void>(VerifyPassword(password, nobody));
    return false;
  }
  return VerifyPassword(password, *h);
}

bool Credentials::HasUser(const std::string& name) const {
  ploz::MutexLock lock(mu_);
  return accounts_.count(name) > 0;
}

bool Credentials::IsApiKey(const std::string& key) const {
  bool found = false;
  for (const auto& k : apiKeys_) found |= ConstantTimeEqual(k, key);
  return found;
}

void Credentials::DropExpiredLocked() {
  const Clock::time_point now = now_();
  while (!tempKeyOrder_.empty() && tempKeyOrder_.front().first <= now) {
    tempKeys_.erase(tempKeyOrder_.front().second);  // a lookup may have dropped it already
    tempKeyOrder_.pop_front();
  }
  while (!resultsKeyOrder_.empty() && resultsKeyOrder_.front().first <= now) {
    resultsKeys_.erase(resultsKeyOrder_.front().second);
    resultsKeyOrder_.pop_front();
  }
}

std::string Credentials::IssueTempKey(const std::string& clientVersion, KeyOwner owner) {
  ploz::MutexLock lock(mu_);
  Clock::duration life = ttl_;
  std::string key;
  if (keySecret_.empty()) {
    key = RandomHex(16);
  } else {
    // A signed key carries its expiry in whole seconds: rounded up, so that
    // a short life is not cut to nothing, and kept here alike, so that this
    // service and a test-server host end the key at the same second.
    const auto wall = std::chrono::system_clock::now();
    const auto until = std::chrono::ceil<std::chrono::seconds>(wall + ttl_);
    key = SignedKey(keySecret_, until.time_since_epoch().count());
    life = std::chrono::duration_cast<Clock::duration>(until - wall);
  }
  DropExpiredLocked();
  const Clock::time_point expires = now_() + life;
  tempKeys_[key] = {clientVersion, std::move(owner), expires};
  tempKeyOrder_.emplace_back(expires, key);
  return key;
}

bool Credentials::IsLiveTempKey(const std::string& key) {
  if (TempKeyVersion(key).has_value()) return true;
  std::string secret;
  {
    ploz::MutexLock lock(mu_);
    secret = keySecret_;
  }
  return SignedKeyLive(secret, key);
}

const Credentials::TempKey* Credentials::LiveTempKeyLocked(const std::string& key) {
  auto it = tempKeys_.find(key);
  if (it == tempKeys_.end()) return nullptr;
  if (it->second.expires <= now_()) {
    tempKeys_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<std::string> Credentials::TempKeyVersion(const std::string& key) {
  ploz::MutexLock lock(mu_);
  const TempKey* k = LiveTempKeyLocked(key);
  if (!k) return std::nullopt;
  return k->version;
}

std::optional<KeyOwner> Credentials::TempKeyOwner(const std::string& key) {
  ploz::MutexLock lock(mu_);
  const TempKey* k = LiveTempKeyLocked(key);
  if (!k) return std::nullopt;
  return k->owner;
}

std::string Credentials::IssueResultsKey(KeyOwner owner) {
  // Hex only: the client joins the key to its request tag with "-".
  std::string key = RandomHex(12);
  ploz::MutexLock lock(mu_);
  DropExpiredLocked();
  const Clock::time_point expires = now_() + kResultsKeyLife;
  resultsKeys_[key] = {std::move(owner), expires};
  resultsKeyOrder_.emplace_back(expires, key);
  return key;
}

std::optional<KeyOwner> Credentials::ResultsKeyOwner(const std::string& key) {
  ploz::MutexLock lock(mu_);
  DropExpiredLocked();
  auto it = resultsKeys_.find(key);
  if (it == resultsKeys_.end()) return std::nullopt;
  return it->second.owner;
}

bool Credentials::IsResultsKey(const std::string& key) {
  return ResultsKeyOwner(key).has_value();
}

}  // namespace standin
