#include "standin/access/credentials.h"

namespace standin {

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
  std::string key = RandomHex(16);
  ploz::MutexLock lock(mu_);
  DropExpiredLocked();
  tempKeys_[key] = {clientVersion, std::move(owner), std::chrono::steady_clock::now() + ttl_};
  return key;
}

bool Credentials::IsLiveTempKey(const std::string& key) {
  return TempKeyVersion(key).has_value();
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
