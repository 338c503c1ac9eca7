#include "report/results_output.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/runtime.h"

namespace ploz {
namespace {

namespace fs = std::filesystem;

// Each test runs in a directory of its own, with no file-creation mask so
// the modes the files are created with show unchanged.
class OutputTest : public testing::Test {
 protected:
  OutputTest() : R(NewRuntime()) {
    char tmpl[] = "/tmp/ploz-output-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    dir_ = mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::current_path(dir_);
    oldMask_ = umask(0);
    R.Flags().Output = "default";
    // A megabit is 1048576 bits here, so 10485760 prints as 10.00 and 1572864 as 1.50.
    R.Results.Download = 10485760;
    R.Results.Upload = 1572864;
    R.Results.URL = "https://results.example/results/7?a=1&b=<2>";
  }
  ~OutputTest() override {
    umask(oldMask_);
    // The process steps out of the directory before it is deleted, so the next test starts from a
    // path that exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  std::string Output() {
    testing::internal::CaptureStdout();
    std::optional<Error> err = ShowResults(R);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, std::nullopt) << err->message();
    return out;
  }
  static std::string Read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const char* name) {
    struct stat st {};
    stat(name, &st);
    return st.st_mode & 0777;
  }

  PlozAppRuntime& R;
  std::string dir_;

 private:
  fs::path old_;
  mode_t oldMask_;
};

TEST_F(OutputTest, DefaultForm) {
  struct Case {
    bool uploadOnly, downloadOnly;
    std::string want;
  } cases[] = {
      {false, false,
       "Download : 10.00 Megabit/sec Upload : 1.50 Megabit/sec \n"
       "https://results.example/results/7?a=1&b=<2>\n"},
      {true, false, "Upload : 1.50 Megabit/sec \n"},
      {false, true, "Download : 10.00 Megabit/sec \n"},
      {true, true, "Upload : 1.50 Megabit/sec \n"},
  };
  // With both flags set the upload form wins. The address line appears only when neither is set.
  for (const Case& c : cases) {
    R.Flags().UploadOnly = c.uploadOnly;
    R.Flags().DownloadOnly = c.downloadOnly;
    // Set to another value first, so that "done" afterwards must come from OutputResults.
    R.SetCurrentlyDoing("upload");
    EXPECT_EQ(Output(), c.want);
    EXPECT_EQ(R.CurrentlyDoing(), "done");
  }
  R.Flags().UploadOnly = R.Flags().DownloadOnly = false;
  R.Results.URL = "";
  // An empty address still prints its line feed, hence two at the end.
  EXPECT_EQ(Output(), "Download : 10.00 Megabit/sec Upload : 1.50 Megabit/sec \n\n");
  // The address is the service's text: its escape bytes are shown escaped.
  R.Results.URL = "https://r.example/\x1b]0;owned\x07\x9b";
  EXPECT_EQ(Output(),
            "Download : 10.00 Megabit/sec Upload : 1.50 Megabit/sec \n"
            "https://r.example/\\x1b]0;owned\\x07\\x9b\n");
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(OutputTest, UnknownFormIsSilentButStillDone) {
  // The form must match exactly: other letter case or a trailing blank selects nothing.
  for (const char* form : {"", "JSON", "Csv", "xml", "default "}) {
    R.Flags().Output = form;
    R.SetCurrentlyDoing("upload");
    EXPECT_EQ(Output(), "") << form;
    EXPECT_EQ(R.CurrentlyDoing(), "done");
  }
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(OutputTest, JsonFile) {
  R.Flags().Output = "json";
  // A longer file from an earlier run is replaced, not overwritten in part.
  std::ofstream("results.json") << std::string(500, 'x');
  // 0600 differs from the 0644 of a new file, so a kept mode can be told from a fresh one.
  chmod("results.json", 0600);
  EXPECT_EQ(Output(),
            "\nCreating a JSON file from results\n"
            "A results.json file has been created in the current directory\n");
  EXPECT_EQ(Read("results.json"),
            "{\n"
            "  \"UpSpeed\": \"1.50 Megabit/sec\",\n"
            "  \"DownSpeed\": \"10.00 Megabit/sec\",\n"
            "  \"Url\": \"https://results.example/results/7?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "}");
  // An existing file keeps its mode; a new one gets 0644.
  EXPECT_EQ(Mode("results.json"), 0600u);
  fs::remove("results.json");
  R.Results.URL = "";
  Output();
  EXPECT_EQ(Mode("results.json"), 0644u);
  auto j = nlohmann::json::parse(Read("results.json"));
  EXPECT_EQ(j["Url"], "");
  EXPECT_EQ(j["UpSpeed"], "1.50 Megabit/sec");
}

TEST_F(OutputTest, CsvFile) {
  R.Flags().Output = "csv";
  std::ofstream("results.csv") << std::string(500, 'x');
  EXPECT_EQ(Output(),
            "\nCreating a CSV file from results\n"
            "A results.csv file has been created in the current directory\n");
  EXPECT_EQ(Read("results.csv"),
            "1.50 Megabit/sec,10.00 Megabit/sec,https://results.example/results/7?a=1&b=<2>\n");

  // After a download-only run: no upload speed, no results address.
  fs::remove("results.csv");
  R.Results.Upload = 0;
  R.Results.URL = "";
  Output();
  // A zero speed changes unit to "0 bits/sec", and the empty address leaves an empty, unquoted
  // last field.
  EXPECT_EQ(Read("results.csv"), "0 bits/sec,10.00 Megabit/sec,\n");
  EXPECT_EQ(Mode("results.csv"), 0666u);
}

// A result file that cannot be written is a failed test: the error (code
// kResultNotWritten) names the file and the reason; never the line that
// says the file was created. Each case runs in a forked child, whose standard output is its
// standard error, so that what it printed is seen whole; another user and
// a private mount stay in the child, and what it left in the directory is
// cleared after it.
TEST_F(OutputTest, FileThatCannotBeWrittenFailsTheTest) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* how;
    bool needsRoot;
    std::function<bool(const std::string& dir, const char* name)> setup;
    const char* reason;
  } cases[] = {
      {"a directory in its place", false,
       [](const std::string&, const char* name) { return mkdir(name, 0755) == 0; },
       "Is a directory"},
      {"a full disk", false,
       [](const std::string&, const char* name) { return symlink("/dev/full", name) == 0; },
       "No space left on device"},
      {"a directory without write access", false,
       [root](const std::string& dir, const char*) {
         // Root passes by access bits: the child writes as nobody.
         return chmod(dir.c_str(), 0555) == 0 &&
                (!root || (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                           setresuid(65534, 65534, 65534) == 0));
       },
       "Permission denied"},
      {"a read-only file system", true,
       [](const std::string& dir, const char*) {
         // The child's own mount namespace; the mount goes with it.
         return unshare(CLONE_NEWNS) == 0 &&
                mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("ploz-ro", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0 &&
                chdir(dir.c_str()) == 0;
       },
       "Read-only file system"},
  };
  struct Form {
    const char* output;
    const char* name;
    const char* creating;
  } forms[] = {
      {"json", "results.json", "\nCreating a JSON file from results\n"},
      {"csv", "results.csv", "\nCreating a CSV file from results\n"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(c.how) + ", " + f.name);
      R.Flags().Output = f.output;
      const std::string failure = std::string("Cannot write ") + f.name + ": " + c.reason + "\n";
      // The error comes back with its code, after the "Creating" line
      // and nothing else; how the step ends on it is HandleError's.
      auto run = [&] {
        std::fflush(stdout);
        if (dup2(2, 1) < 0 || !c.setup(dir_, f.name)) std::_Exit(99);
        std::optional<Error> err = ShowResults(R);
        if (err) std::printf("%s\n", err->message().c_str());
        std::fflush(stdout);
        std::_Exit(!err ? 0 : err->Is(ErrorCode::kResultNotWritten) ? 1 : 7);
      };
      auto clear = [&] {
        chmod(dir_.c_str(), 0700);
        fs::remove(f.name);
      };
      EXPECT_EXIT(run(), testing::ExitedWithCode(1), testing::Eq(f.creating + failure));
      clear();
    }
  }
}

TEST(CsvRecordTest, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf\n", "\"cr\rlf\n\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0lead", "\"\xC2\xA0lead\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
  };
  // Quotes are needed for a comma, a quote, CR, LF, leading white space (the two-byte no-break
  // space included) and a field that is exactly \. in full. A trailing blank needs none.
  for (const Case& c : cases) {
    EXPECT_EQ(CsvRecord(c.field, "b", "c"), c.want + ",b,c\n") << c.field;
  }
}

}  // namespace
}  // namespace ploz
