#include "core/auth_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/runtime.h"

namespace ploz {
namespace {

namespace fs = std::filesystem;

// A death test's child runs its test again from the start and ends without
// TearDown; named here, it works in the directory of the test that started
// it instead of leaving one of its own behind.
constexpr const char* kParentDir = "PLOZ_AUTHFILE_TEST_DIR";

class AuthFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = fs::current_path();
    if (const char* parent = std::getenv(kParentDir)) {
      dir_ = parent;
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "authfile_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    owned_ = true;
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    if (owned_) fs::remove_all(dir_);
  }

  // Returns the full path of the new file. The stream is a temporary, so it is flushed and closed
  // at the end of its statement, before a caller can read the file.
  std::string Write(const std::string& name, const std::string& contents) {
    fs::path p = dir_ / name;
    std::ofstream(p) << contents;
    return p.string();
  }

  fs::path dir_;
  fs::path oldCwd_;
  bool owned_ = false;
};

// The optionals tell "never reached" from "reached but unreadable". With uname 42, uname becomes
// "" and parsing stops, so upassword stays nullopt although the file holds a good one. With
// upassword missing, uname keeps "ann" and upassword becomes "". An array fails before either
// member is tried, which leaves both nullopt.
TEST_F(AuthFileTest, ReadsMembersOrSaysWhy) {
  struct Case {
    const char* name;
    std::string contents;
    std::optional<std::string> uname;
    std::optional<std::string> upassword;
    std::vector<std::string> failure;
  } cases[] = {
      {"good", R"({"uname": "ann", "upassword": "p\"w", "machine": 3})", "ann", "p\"w", {}},
      {"empty strings", R"({"uname": "", "upassword": ""})", "", "", {}},
      {"uname a number",
       R"({"uname": 42, "upassword": "pw"})",
       "",
       std::nullopt,
       {"Unable to read uname in JSON from file.", "not a string"}},
      {"uname missing",
       R"({"user": "ann", "upassword": "pw"})",
       "",
       std::nullopt,
       {"Unable to read uname in JSON from file.", "key 'uname' not found"}},
      {"upassword missing",
       R"({"uname": "ann"})",
       "ann",
       "",
       {"Unable to read upassword in JSON from file.", "key 'upassword' not found"}},
      {"upassword null",
       R"({"uname": "ann", "upassword": null})",
       "ann",
       "",
       {"Unable to read upassword in JSON from file.", "not a string"}},
      {"array",
       R"(["ann", "pw"])",
       std::nullopt,
       std::nullopt,
       {"Unable to read JSON from file.",
        "Error returned : the JSON value is array, not an object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthFileContents got = ReadAuthFile(Write("creds.json", c.contents));
    EXPECT_EQ(got.uname, c.uname);
    EXPECT_EQ(got.upassword, c.upassword);
    EXPECT_EQ(got.failure, c.failure);
  }
}

// A broken file is reported by the place of the fault only: the parser's
// own text quotes what it last read, which is the password when the file
// breaks off inside it, holds a bad escape or a Latin-1 byte there.
TEST_F(AuthFileTest, MalformedJsonIsReportedByLineAndColumnOnly) {
  struct Case {
    std::string text;
    std::string where;
  } cases[] = {
      {R"({"uname":"u","upassword":"hunter2)", "line 1, column 34"},
      {"{\"uname\":\"u\",\n\"upassword\":\"hunter2\\q\"}", "line 2, column 22"},
      {"{\"uname\":\"u\",\"upassword\":\"hunter2\x01\"}", "line 1, column 34"},
      {"", "line 1, column 1"},
      {"{\"uname\": \"ann\",}", "line 1, column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AuthFileContents got = ReadAuthFile(Write("bad.json", c.text));
    EXPECT_EQ(got.failure,
              (std::vector<std::string>{"Unable to read JSON from file.",
                                        "Error returned : JSON syntax error at " + c.where}));
    for (const std::string& line : got.failure) {
      EXPECT_EQ(line.find("hunter"), std::string::npos) << line;
    }
    // Parsing covers the whole document before a member is looked up, so even a complete uname
    // ahead of the fault is not handed out.
    EXPECT_FALSE(got.uname.has_value());
  }
  // A Latin-1 byte in the password is no syntax error: it reads, repaired.
  AuthFileContents latin =
      ReadAuthFile(Write("l.json", "{\"uname\":\"u\",\"upassword\":\"h\xe9\"}"));
  EXPECT_TRUE(latin.failure.empty());
  // The single byte E9 has become the three bytes of U+FFFD.
  EXPECT_EQ(latin.upassword, "h\xef\xbf\xbd");
}

// Only a regular file of credentials' size is read: a directory, a FIFO
// (which would block for ever), a device or an oversized file are refused
// with a message.
TEST_F(AuthFileTest, OnlyRegularFilesOfSaneSizeAreRead) {
  fs::create_directory(dir_ / "sub");
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Valid JSON as far as it goes, but the size limit stops it before parsing, so the missing
  // upassword is never reported.
  std::string big = Write("big.json", "{\"uname\":\"" + std::string(100000, 'a') + "\"}");
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir_ / "sub").string(), "not a regular file"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReadAuthFile(c.path).failure,
              (std::vector<std::string>{"Unable to read file.",
                                        "Error returned : " + c.path + ": " + c.reason}));
  }
}

// A relative name is found by the first check, since the system resolves it against the working
// directory. The joined path is tried, and listed second in the message, only when that check
// finds nothing.
TEST_F(AuthFileTest, SearchesTheWorkingDirectory) {
  Write("rel.json", R"({"uname": "rel", "upassword": "pw"})");
  fs::current_path(dir_);
  AuthFileContents found = ReadAuthFile("rel.json");
  EXPECT_TRUE(found.failure.empty());
  EXPECT_EQ(found.uname, "rel");

  EXPECT_EQ(ReadAuthFile("none.json").failure,
            (std::vector<std::string>{"Unable to find authfile. Paths searched: none.json " +
                                      dir_.string() + "/none.json"}));
  // The join is plain text, directory plus "/" plus name, so an absolute name shows a double
  // slash.
  EXPECT_EQ(ReadAuthFile("/no/such/creds.json").failure,
            (std::vector<std::string>{"Unable to find authfile. Paths searched: "
                                      "/no/such/creds.json " +
                                      dir_.string() + "//no/such/creds.json"}));
}

// Once the current directory is removed, asking for its path fails, so there is no second path to
// try or to list.
TEST_F(AuthFileTest, WithoutAWorkingDirectoryOnlyTheGivenPathIsShown) {
  fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  EXPECT_EQ(ReadAuthFile("none.json").failure,
            (std::vector<std::string>{"Unable to find authfile. Paths searched: none.json"}));
}

TEST_F(AuthFileTest, Fileexists) {
  const std::string file = Write("f.json", "{}");
  struct Case {
    std::string path;
    std::string want;  // "yes", "no", or the error's text
  } cases[] = {
      {file, "yes"},
      {dir_.string(), "yes"},
      {(dir_ / "missing").string(), "no"},
      // Cannot be examined: a path through a plain file.
      {file + "/child", "stat " + file + "/child: Not a directory"},
  };
  for (const Case& c : cases) {
    ErrorOr<bool> got = Fileexists(c.path);
    // Folds the three outcomes (exists, absent, could not be examined) into one string, so a
    // single table covers them.
    EXPECT_EQ(got.ok() ? (got.value() ? "yes" : "no") : got.error().message(), c.want) << c.path;
  }
  // Such a path counts as existing: the read reports why, not "not found".
  EXPECT_EQ(ReadAuthFile(file + "/child").failure,
            (std::vector<std::string>{"Unable to read file.", "Error returned : open " + file +
                                                                  "/child: Not a directory"}));
}

// The flag is set before the second LoadCLI call to show that the file's value replaces it.
TEST_F(AuthFileTest, LoadCLIFillsTheRecord) {
  PlozAppRuntime& R = NewRuntime();
  LoadCLI(R);  // no file named: nothing to read, nothing changes
  EXPECT_EQ(R.Flags().WebUsername, "");

  R.Flags().WebUsername = "fromflag";
  R.Flags().AuthFile = Write("c.json", R"({"uname": "ann", "upassword": "pw"})");
  LoadCLI(R);
  EXPECT_EQ(R.Flags().WebUsername, "ann");
  EXPECT_EQ(R.Flags().WebPassword, "pw");
}

TEST_F(AuthFileTest, FailuresEndTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlozAppRuntime& R = NewRuntime();
  std::string noUname = Write("n.json", R"({"uname": 1, "upassword": "pw"})");
  ASSERT_EQ(setenv(kParentDir, dir_.c_str(), 1), 0);
  EXPECT_EXIT(LoadAuthFile(R, noUname), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(LoadAuthFile(R, (dir_ / "missing.json").string()), testing::ExitedWithCode(2), "");
  unsetenv(kParentDir);
}

}  // namespace
}  // namespace ploz
