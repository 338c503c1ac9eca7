#include "report/results_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log_escape.h"
#include "base/mutex.h"
#include "base/number_text.h"
#include "base/speed_units.h"
#include "core/errors.h"
#include "core/runtime.h"

namespace ploz {
namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed each time so that the text appears at once even when stdout is a pipe and fully
  // buffered.
  std::fflush(stdout);
}

// A result file that cannot be created or written whole (no write access,
// a read-only file system, a full disk) is a failed test, never reported
// as written. A file system may report the shortage only when the file is
// closed, so that is checked too.
std::optional<Error> WriteFile(const char* name, mode_t mode, const std::string& bytes) {
  auto failed = [name](int err) {
    return Error(ErrorCode::kResultNotWritten,
                 std::string("Cannot write ") + name + ": " + std::strerror(err));
  };
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return failed(errno);
  return std::nullopt;
}

// Keeps a results address from being read as markup by a page that embeds
// the file.
std::string HtmlSafeJsonString(std::string_view text) {
  std::string out;
  for (char c : JsonQuote(text)) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool CsvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // Some database imports take a bare \. as the end of the data.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Leading blanks are quoted because some readers trim them from a bare field.
  return StartsWithWhiteSpace(field);
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (!CsvNeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

struct Speeds {
  std::string up, down, url;
};

Speeds Read(PlozAppRuntime& R) {
  Speeds s{HumanSpeed(R.Counter(&TestResults::Upload).load()),
           HumanSpeed(R.Counter(&TestResults::Download).load()), ""};
  // The lock covers only the copy of the address; both speeds were loaded before it was taken.
  MutexLock lock(R.resultsMu);
  s.url = R.Results.URL;
  return s;
}

}  // namespace

std::string ResultsJson(const PlozResults& r) {
  return "{\n  \"UpSpeed\": " + HtmlSafeJsonString(r.UpSpeed) +
         ",\n  \"DownSpeed\": " + HtmlSafeJsonString(r.DownSpeed) +
         ",\n  \"Url\": " + HtmlSafeJsonString(r.Url) + "\n}";
}

// The fields "1,5", "2" and "" give the line "1,5",2, with only the first one quoted; an empty
// field stays empty between its separators.
std::string CsvRecord(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  AppendCsvField(out, a);
  out += ',';
  AppendCsvField(out, b);
  out += ',';
  AppendCsvField(out, c);
  out += '\n';
  return out;
}

void DisplayResults(PlozAppRuntime& R) {
  Speeds s = Read(R);
  const UserFlags& f = R.Flags();
  // UploadOnly wins when both flags are set, and neither single-direction form prints the address.
  if (f.UploadOnly) {
    Print("Upload : " + s.up + " \n");
  } else if (f.DownloadOnly) {
    Print("Download : " + s.down + " \n");
  } else {
    Print("Download : " + s.down + " Upload : " + s.up + " \n");
    // The address comes from the service: shown with its control bytes escaped.
    Print(EscapeOutsideText(s.url) + "\n");
  }
}

std::optional<Error> WriteJSON(PlozAppRuntime& R) {
  Print("\nCreating a JSON file from results\n");
  Speeds s = Read(R);
  std::string bytes = ResultsJson(PlozResults{s.up, s.down, s.url});
  if (auto err = WriteFile("results.json", 0644, bytes)) return err;
  Print("A results.json file has been created in the current directory\n");
  return std::nullopt;
}

std::optional<Error> WriteCSV(PlozAppRuntime& R) {
  Print("\nCreating a CSV file from results\n");
  Speeds s = Read(R);
  if (auto err = WriteFile("results.csv", 0666, CsvRecord(s.up, s.down, s.url))) return err;
  Print("A results.csv file has been created in the current directory\n");
  return std::nullopt;
}

std::optional<Error> ShowResults(PlozAppRuntime& R) {
  // First, whatever the form: the buffer-bloat probe stops on "done".
  R.SetCurrentlyDoing("done");
  const std::string& form = R.Flags().Output;
  if (form == "json") return WriteJSON(R);
  if (form == "csv") return WriteCSV(R);
  if (form == "default") DisplayResults(R);
  return std::nullopt;
}

}  // namespace ploz
