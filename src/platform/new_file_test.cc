/*
 * Exercises WriteNewFile against a real directory under /tmp, checking content, mode, leftovers
 * and the error for a taken or unusable path. Each test owns a fresh tree that is deleted when it
 * goes out of scope.
 */
#include "platform/new_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ploz {
namespace {

struct TempTree {
  std::string path;
  TempTree() {
    char tmpl[] = "/tmp/ploz-newfile-XXXXXX";
    // mkdtemp fills in the X's in place and returns the same buffer, which path copies before the
    // array goes away.
    path = ::mkdtemp(tmpl);
  }
  ~TempTree() { std::filesystem::remove_all(path); }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NewFile, WritesWithTheModeAndCreatesTheDirectories) {
  TempTree t;
  const mode_t old = ::umask(077);  // the mode must not depend on the caller's umask
  const std::string path = t.path + "/etc/systemd/system/x.service";
  ASSERT_EQ(WriteNewFile(path, "text\n", 0644), std::nullopt);
  ::umask(old);
  EXPECT_EQ(Slurp(path), "text\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path + "/etc/systemd/system")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(NewFile, AnExistingFileIsNeverReplaced) {
  TempTree t;
  const std::string path = t.path + "/x";
  std::ofstream(path) << "first";
  std::optional<Error> err = WriteNewFile(path, "second", 0644);
  ASSERT_NE(err, std::nullopt);
  EXPECT_TRUE(err->Is(ErrorCode::kExists));
  EXPECT_EQ(Slurp(path), "first");
  // A dangling symbolic link counts as taken too: nothing is written through it.
  const std::string link = t.path + "/link";
  // access() follows the link and finds no target, so the early check passes; link() then refuses
  // because the name itself is taken.
  ASSERT_EQ(::symlink((t.path + "/target").c_str(), link.c_str()), 0);
  err = WriteNewFile(link, "through", 0644);
  ASSERT_NE(err, std::nullopt);
  EXPECT_TRUE(err->Is(ErrorCode::kExists));
  EXPECT_FALSE(std::filesystem::exists(t.path + "/target"));
}

TEST(NewFile, AFailureNamesThePath) {
  TempTree t;
  // A regular file stands where a directory is needed. mkdir reports EEXIST for it, which is
  // tolerated, so the failure comes from creating the temporary file below it.
  std::ofstream(t.path + "/file") << "";
  std::optional<Error> err = WriteNewFile(t.path + "/file/below", "x", 0644);
  ASSERT_NE(err, std::nullopt);
  EXPECT_FALSE(err->Is(ErrorCode::kExists));
  EXPECT_NE(err->message().find(t.path + "/file"), std::string::npos) << err->message();
}

}  // namespace
}  // namespace ploz
