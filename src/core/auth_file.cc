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
std::pair<std::string, std::optional<Error>> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", SystemError("open", path, errno)};
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {"", SystemError("read", path, err)};
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), std::nullopt};
}

std::pair<nlohmann::json, std::optional<Error>> ParseObject(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return {nullptr, Error(e.what())};
  }
  if (!doc.is_object()) {
    return {nullptr,
            Error(std::string("the JSON value is ") + doc.type_name() + ", not an object")};
  }
  return {std::move(doc), std::nullopt};
}

std::pair<std::string, std::optional<Error>> StringMember(const nlohmann::json& obj,
                                                          const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {"", Error("key '" + key + "' not found")};
  if (!it->is_string()) return {"", Error("not a string")};
  return {it->get<std::string>(), std::nullopt};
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

  auto [text, readErr] = ReadWhole(path);
  if (readErr) {
    out.failure = {"Unable to read file.", "Error returned : " + readErr->message()};
    return out;
  }
  auto [doc, parseErr] = ParseObject(text);
  if (parseErr) {
    out.failure = {"Unable to read JSON from file.", "Error returned : " + parseErr->message()};
    return out;
  }

  auto [uname, unameErr] = StringMember(doc, "uname");
  out.uname = uname;
  if (unameErr) {
    out.failure = {"Unable to read uname in JSON from file.", unameErr->message()};
    return out;
  }
  auto [upassword, upasswordErr] = StringMember(doc, "upassword");
  out.upassword = upassword;
  if (upasswordErr) {
    out.failure = {"Unable to read upassword in JSON from file.", upasswordErr->message()};
  }
  return out;
}

std::optional<Error> LoadAuthFile(const std::string& afile) {
  AuthFileContents got = ReadAuthFile(afile);
  UserFlags& flags = IR->Flags();
  if (got.uname) flags.WebUsername = *got.uname;
  if (got.upassword) flags.WebPassword = *got.upassword;
  if (!got.failure.empty()) {
    std::string text;
    for (const std::string& line : got.failure) text += line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    ExitProcess(2);
  }
  return std::nullopt;
}

void LoadCLI() {
  const std::string& afile = IR->Flags().AuthFile;
  if (!afile.empty()) LoadAuthFile(afile);
}

}  // namespace ploz
