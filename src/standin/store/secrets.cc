/*
 * Makes random tokens, message authentication codes and password hashes with OpenSSL, all handed
 * out as hex. A new password gets a fresh salt and the default iteration count; checking one
 * hashes the candidate again with the stored salt and count and compares the results. A failure
 * inside OpenSSL is thrown as std::runtime_error.
 */
#include "standin/store/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace standin {
namespace {

// Used for new hashes only. Each hash carries its own count, so changing this leaves stored ones
// verifiable.
constexpr int kDefaultIterations = 60000;

std::string ToHex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x1f becomes "1" and then "f".
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace

std::string RandomHex(size_t nbytes) {
  std::vector<unsigned char> buf(nbytes);
  if (RAND_bytes(buf.data(), static_cast<int>(nbytes)) != 1) {
    // Without randomness every key would be guessable; better not to run at all.
    throw std::runtime_error("no random bytes from OpenSSL");
  }
  return ToHex(buf.data(), nbytes);
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads one length from both sides, so unequal lengths must stop here.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string MacHex(const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n)) {
    throw std::runtime_error("HMAC failed");
  }
  return ToHex(out, n);
}

PasswordHash HashPassword(const std::string& password, const std::string& saltHex, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(saltHex.data()),
                        static_cast<int>(saltHex.size()), iterations, EVP_sha256(), sizeof out,
                        out) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return {saltHex, ToHex(out, sizeof out), iterations};
}

PasswordHash HashPassword(const std::string& password) {
  return HashPassword(password, RandomHex(16), kDefaultIterations);
}

bool VerifyPassword(const std::string& password, const PasswordHash& stored) {
  // A default PasswordHash, with no salt and 0 iterations, matches no password.
  if (stored.iterations <= 0 || stored.salt.empty()) return false;
  return ConstantTimeEqual(HashPassword(password, stored.salt, stored.iterations).hash,
                           stored.hash);
}

}  // namespace standin
