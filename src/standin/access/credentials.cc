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
  auto now = std::chrono::steady_clock::now();
  for (auto it = tempKeys_.begin(); it != tempKeys_.end();) {
    it = it->second.expires <= now ? tempKeys_.erase(it) : std::next(it);
  }
}

std::string Credentials::IssueTempKey(const std::string& clientVersion, KeyOwner owner) {
  ploz::MutexLock lock(mu_);
  std::string key =
      keySecret_.empty()
          ? RandomHex(16)
          : SignedKey(keySecret_, std::chrono::duration_cast<std::chrono::seconds>(
                                      (std::chrono::system_clock::now() + ttl_).time_since_epoch())
                                      .count());
  DropExpiredLocked();
  tempKeys_[key] = {clientVersion, std::move(owner), std::chrono::steady_clock::now() + ttl_};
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
  if (it->second.expires <= std::chrono::steady_clock::now()) {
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
  resultsKeys_[key] = std::move(owner);
  return key;
}

std::optional<KeyOwner> Credentials::ResultsKeyOwner(const std::string& key) const {
  ploz::MutexLock lock(mu_);
  auto it = resultsKeys_.find(key);
  if (it == resultsKeys_.end()) return std::nullopt;
  return it->second;
}

bool Credentials::IsResultsKey(const std::string& key) const {
  ploz::MutexLock lock(mu_);
  return resultsKeys_.count(key) > 0;
}

}  // namespace standin
