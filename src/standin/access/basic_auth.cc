/*
 * Matches the header's scheme, decodes its token and has Credentials check the password, giving
 * the same nullopt whichever step fails, so a caller cannot tell a malformed header from a wrong
 * password.
 */
#include "standin/access/basic_auth.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

namespace standin {
namespace {

// Strict base64: a whole number of padded quads and nothing else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Refusing empty text here is also what lets text.back() and text[text.size() - 2] be read
  // below.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 8192) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  // Without the subtraction the padding would stay as NUL bytes at the password's end: "YTo="
  // gives n = 3 and pad = 1, which leaves the two bytes "a:".
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

}  // namespace

std::optional<std::string> BasicAuthAccount(const Credentials& credentials,
                                            std::string_view authorization) {
  constexpr std::string_view kScheme = "basic ";
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  // The scheme's name is case-insensitive.
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i])
      return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  std::optional<std::string> pair = DecodeBase64(token);
  if (!pair) return std::nullopt;
  size_t colon = pair->find(':');
  // The first colon splits, so "ann:pa:ss" is the name "ann" with the password "pa:ss". An empty
  // name is refused here, while an empty password goes on to CheckPassword.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string name = pair->substr(0, colon);
  if (!credentials.CheckPassword(name, pair->substr(colon + 1))) return std::nullopt;
  return name;
}

}  // namespace standin
