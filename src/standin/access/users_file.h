// Accounts from a file: one name:password a line, readable by its owner only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "standin/access/credentials.h"

namespace standin {

inline constexpr size_t kMaxUsersFileBytes = 64 * 1024;
inline constexpr size_t kMaxUsersLineBytes = 1024;

// The accounts of a file's text. Lines end in "\n" (or "\r\n"); empty lines
// and lines that begin with '#' are passed over. Every other line is
// NAME:PASSWORD: the name up to the first ':' (no blank or control byte),
// the password the rest of the line (not empty, no control byte). A name
// given twice, a line longer than kMaxUsersLineBytes or a text without any
// account is refused. Errors name the file and the line number, never the
// line's text, which holds a password.
[[nodiscard]] ploz::ErrorOr<std::vector<Account>> ParseUsers(std::string_view text,
                                                             const std::string& path);

// Reads and parses the file at path. Refused as well: a file that is not a
// regular file, that its group or others may read or write, or that is
// larger than kMaxUsersFileBytes. The file's text is wiped from memory once
// parsed.
[[nodiscard]] ploz::ErrorOr<std::vector<Account>> ReadUsersFile(const std::string& path);

// Overwrites the passwords in place, once their hashes are taken.
void WipePasswords(std::vector<Account>* accounts);

}  // namespace standin
