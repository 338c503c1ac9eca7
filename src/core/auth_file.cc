#include "core/auth_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "platform/process.h"

namespace ploz {

namespace {

constexpr const char* kNotFound = "Unable to find authfile. Paths searched: ";

Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// The whole file, or the error that stopped the read.
ErrorOr<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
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
  }
  ::close(fd);
  return data;
}

ErrorOr<nlohmann::json> ParseObject(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) {
    return Error(std::string("the JSON value is ") + doc.type_name() + ", not an object");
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

std::pair<bool, std::optional<Error>> Fileexists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, std::nullopt};
  if (errno == ENOENT) return {false, std::nullopt};
  return {true, SystemError("stat", path, errno)};
}

AuthFileContents ReadAuthFile(const std::string& afile) {
  AuthFileContents out;
  std::string path = afile;
  if (!Fileexists(path).first) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      out.failure = {kNotFound + afile};
      return out;
    }
    path = cwd.string() + "/" + afile;
    if (!Fileexists(path).first) {
      out.failure = {kNotFound + afile + " " + path};
      return out;
    }
  }

  ErrorOr<std::string> text = ReadWhole(path);
  if (!text.ok()) {
    out.failure = {"Unable to read file.", "Error returned : " + text.error().message()};
    return out;
  }
  ErrorOr<nlohmann::json> doc = ParseObject(text.value());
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
  if (!got.failure.empty()) {
    std::string text;
    for (const std::string& line : got.failure) text += line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    ExitProcess(2);
  }
}

void LoadCLI(PlozAppRuntime& R) {
  const std::string& afile = R.Flags().AuthFile;
  if (!afile.empty()) LoadAuthFile(R, afile);
}

}  // namespace ploz
