// Random tokens and salted password hashes.
#pragma once

#include <string>

namespace standin {

// nbytes of cryptographic randomness as lower-case hex.
std::string RandomHex(size_t nbytes);

// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

// HMAC-SHA256 of text under key, as lower-case hex.
std::string MacHex(const std::string& key, const std::string& text);

struct PasswordHash {
  std::string salt;  // hex
  std::string hash;  // hex, PBKDF2-HMAC-SHA256
  int iterations = 0;
};

PasswordHash HashPassword(const std::string& password, const std::string& saltHex, int iterations);
PasswordHash HashPassword(const std::string& password);  // fresh salt, default iterations
bool VerifyPassword(const std::string& password, const PasswordHash& stored);

}  // namespace standin
