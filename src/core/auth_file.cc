#include "core/auth_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "core/runtime.h"

namespace ploz {

namespace {

constexpr const char* kNotFound = "Unable to find authfile. Paths searched: ";

Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// Credentials are two short strings; anything much larger is not such a file.
constexpr off_t kMaxAuthFileBytes = 65536;

// The whole file, or the error that stopped the read. Only a regular file
// is read: opened without blocking (a FIFO would wait for a writer for
// ever), then checked on the open descriptor, so what is read is what was
// checked.
ErrorOr<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SystemError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path + ": not a regular file");
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    data.append(buf, static_cast<size_t>(n));
    // Checked as read too: the file may grow after fstat.
    if (data.size() > static_cast<size_t>(kMaxAuthFileBytes)) break;
  }
  ::close(fd);
  if (data.size() > static_cast<size_t>(kMaxAuthFileBytes)) {
    return Error(path + ": larger than " + std::to_string(kMaxAuthFileBytes) + " bytes");
  }
  return data;
}

// The error names the place of a fault only, never the text (which holds
// the password).
ErrorOr<nlohmann::json> ParseObject(const std::string& text) {
  ErrorOr<nlohmann::json> doc = ParseOutsideJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc.value().is_object()) {
    return Error(std::string("the JSON value is ") + doc.value().type_name() + ", not an object");
  }
  return doc;
}

ErrorOr<std::string> StringMember(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error("key '" + key + "' not found");
  if (!it->is_string()) return Error("not a string");
  return it->get<std::string>();
}

}  // namespace

ErrorOr<bool> Fileexists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SystemError("stat", path, errno);
}

namespace {

// Only a path known to be absent is; one that cannot be examined is left
// for the open to report.
bool Absent(const std::string& path) {
  ErrorOr<bool> exists = Fileexists(path);
  return exists.ok() && !exists.value();
}

}  // namespace

AuthFileContents ReadAuthFile(const std::string& afile) {
  AuthFileContents out;
  std::string path = afile;
  if (Absent(path)) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      out.failure = {kNotFound + afile};
      return out;
    }
    path = cwd.string() + "/" + afile;
    if (Absent(path)) {
      out.failure = {kNotFound + afile + " " + path};
      return out;
    }
  }

  ErrorOr<std::string> text = ReadWhole(path);
  if (!text.ok()) {
    out.failure = {"Unable to read file.", "Error returned : " + text.error().message()};
    return out;
  }
  return ParseAuthFileText(text.value());
}

AuthFileContents ParseAuthFileText(const std::string& text) {
  AuthFileContents out;
  ErrorOr<nlohmann::json> doc = ParseObject(text);
  if (!doc.ok()) {
    out.failure = {"Unable to read JSON from file.", "Error returned : " + doc.error().message()};
    return out;
  }

  ErrorOr<std::string> uname = StringMember(doc.value(), "uname");
  out.uname = uname.ok() ? uname.value() : "";
  if (!uname.ok()) {
    out.failure = {"Unable to read uname in JSON from file.", uname.error().message()};
    return out;
  }
  ErrorOr<std::string> upassword = StringMember(doc.value(), "upassword");
  out.upassword = upassword.ok() ? upassword.value() : "";
  if (!upassword.ok()) {
    out.failure = {"Unable to read upassword in JSON from file.", upassword.error().message()};
  }
  return out;
}

void LoadAuthFile(PlozAppRuntime& R, const std::string& afile) {
  AuthFileContents got = ReadAuthFile(afile);
  UserFlags& flags = R.Flags();
  if (got.uname) flags.WebUsername = *got.uname;
  if (got.upassword) flags.WebPassword = *got.upassword;
  if (!got.failure.empty()) ExitProgram(2, got.failure);
}

void LoadCLI(PlozAppRuntime& R) {
  const std::string& afile = R.Flags().AuthFile;
  if (!afile.empty()) LoadAuthFile(R, afile);
}

}  // namespace ploz
