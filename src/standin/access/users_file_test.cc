/*
 * Checks the users file at two levels: ParseUsers on strings held in memory, and ReadUsersFile on
 * real files in a temporary directory. The tables pair an input with either the accounts it yields
 * or its refusal. Error messages are compared whole, so a change of wording in users_file.cc has
 * to be made here too. The disk tests share a fixture that rewrites a single file for each case.
 */
#include "standin/access/users_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace standin {
namespace {

// Flattens the accounts into one string, so that a single comparison covers names, passwords,
// order and count.
std::string Names(const std::vector<Account>& accounts) {
  std::string out;
  for (const Account& a : accounts) out += a.name + "=" + a.password + ";";
  return out;
}

TEST(UsersFileTest, ParsesAccountsAndNamesTheLineOfAFault) {
  // Exactly at the limit: 2 bytes of "u:" and 1022 of 'p' make 1024. The table takes this line and
  // refuses it with one more 'p'.
  const std::string longLine = "u:" + std::string(kMaxUsersLineBytes - 2, 'p');
  struct Case {
    std::string text;
    std::string accounts;  // "name=password;" each, when taken
    std::string error;     // when refused
  } cases[] = {
      {"alice:s3cret\n", "alice=s3cret;", ""},
      {"alice:s3cret", "alice=s3cret;", ""},  // no final line feed
      // The password is the rest of the line, colons and blanks included.
      {"ann:pa:ss word \n", "ann=pa:ss word ;", ""},
      {"# team\n\nalice:a\r\nbob:b\r\n", "alice=a;bob=b;", ""},
      {longLine + "\n", "u=" + longLine.substr(2) + ";", ""},
      {longLine + "p\n", "", "f: line 1: longer than 1024 bytes"},
      {"alice:a\nbob\n", "", "f: line 2: no ':' between name and password"},
      {"alice:a\n:b\n", "", "f: line 2: no name before ':'"},
      {"alice:\n", "", "f: line 1: no password after ':'"},
      {"al ice:a\n", "", "f: line 1: a blank or control byte in the name"},
      {"al\tice:a\n", "", "f: line 1: a blank or control byte in the name"},
      {"alice:a\x1b[2J\n", "", "f: line 1: a control byte in the password"},
      {"alice:a\rb\n", "", "f: line 1: a control byte in the password"},
      {"alice:a\n# x\nalice:b\n", "", "f: line 3: account alice given twice"},
      {"", "", "f: no account in the file"},
      {"# nobody yet\n\n", "", "f: no account in the file"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the line of 1024 does not flood a failure's output.
    SCOPED_TRACE(c.text.substr(0, 40));
    ploz::ErrorOr<std::vector<Account>> r = ParseUsers(c.text, "f");
    // An empty error marks a case that must be taken; cases with an error leave accounts empty.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Names(r.value()), c.accounts);
    } else {
      ASSERT_FALSE(r.ok()) << Names(r.value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Gives each test a directory of its own, removed with all it holds when the test ends.
class UsersFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "users-file-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text, mode_t mode) {
    std::string path = dir_ + "/users";
    // A file left at mode 0400 by an earlier case could not be opened for writing by an ordinary
    // user, so it is removed and made anew.
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    // Set explicitly because the umask decides the mode a new file gets. The stream above is a
    // temporary, already flushed and closed here.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(UsersFileOnDisk, RefusesAFileOthersMayReadOrWrite) {
  struct Case {
    mode_t mode;
    bool taken;
  } cases[] = {
      {0600, true},  {0400, true},  {0700, true},  {0640, false},
      {0604, false}, {0620, false}, {0602, false}, {0644, false},
  };
  for (const Case& c : cases) {
    // The trace shows the mode in decimal: 0640 appears as 416.
    SCOPED_TRACE(std::to_string(c.mode));
    const std::string path = Write("alice:s3cret\n", c.mode);
    ploz::ErrorOr<std::vector<Account>> r = ReadUsersFile(path);
    ASSERT_EQ(r.ok(), c.taken) << (r.ok() ? "" : r.error().message());
    if (c.taken) {
      EXPECT_EQ(Names(r.value()), "alice=s3cret;");
    } else {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(r.error().message(),
                path + " holds passwords and its group or others may read or write it (mode " +
                    mode + "): make it the owner's only (chmod 600 " + path + ")");
      EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
    }
  }
}

TEST_F(UsersFileOnDisk, RefusesWhatIsNoBoundedRegularFile) {
  // Comment lines of 64 bytes, then one account to fill the bound exactly.
  std::string comments;
  while (comments.size() + 64 < kMaxUsersFileBytes) comments += std::string(63, '#') + "\n";
  const std::string rest = "alice:";
  // The loop stops at 65472 bytes of comments, so fill is 65536 - 65472 - 6 - 1 = 57 and the text
  // is exactly 65536 bytes long. The comments carry the bulk because a single account line that
  // long would break the line limit instead.
  const size_t fill = kMaxUsersFileBytes - comments.size() - rest.size() - 1;
  const std::string big = Write(comments + rest + std::string(fill, 'p') + "\n", 0600);
  ASSERT_TRUE(ReadUsersFile(big).ok());
  const std::string bigger = Write(comments + rest + std::string(fill + 1, 'p') + "\n", 0600);
  ploz::ErrorOr<std::vector<Account>> r = ReadUsersFile(bigger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), bigger + " is larger than 65536 bytes");

  // A directory can be opened for reading, so it is the check of the file type that refuses it,
  // not open.
  r = ReadUsersFile(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), dir_ + " is not a regular file");
  r = ReadUsersFile(dir_ + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot open " + dir_ + "/missing: No such file or directory");
}

}  // namespace
}  // namespace standin
