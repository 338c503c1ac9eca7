#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/runtime.h"
#include "core/settings.h"
#include "daemon/service_manager.h"

namespace ploz {
namespace {

class ServiceSetupTest : public ::testing::Test {
 protected:
  ServiceSetupTest() : R(NewRuntime()) {
    char tmpl[] = "/tmp/ploz-setup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    creds_ = dir_ + "/creds.json";
    std::ofstream(creds_) << R"({"uname": "demo", "upassword": "secret"})";
    ::chmod(creds_.c_str(), 0600);
    R.Flags().AuthFile = creds_;
    R.Flags().WebUsername = "demo";
    R.Flags().WebPassword = "secret";
    R.Flags().MachineName = "lab 1";
  }
  ~ServiceSetupTest() override { std::filesystem::remove_all(dir_); }
  ErrorOr<ServiceSetup> Make(std::string_view action = "install") {
    warnings_.clear();
    const Settings settings = LoadSettings([this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    return MakeServiceSetup(R, settings, action,
                            [this](std::string_view w) { warnings_.emplace_back(w); });
  }
  PlozAppRuntime& R;
  std::map<std::string, std::string> env_;
  std::string dir_, creds_;
  std::vector<std::string> warnings_;
};

TEST_F(ServiceSetupTest, InstallTakesAbsolutePathsAndTheOverridesButNoPassword) {
  env_ = {{"PLOZ_CONTROL_ADDR", "127.0.0.1:7735"},
          {"PLOZ_SERVICE_ROOT", "relative/root"},
          {"PLOZ_CONNECT_TIMEOUT", "5"}};
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  R.Flags().AuthFile = "./sub/../creds.json";
  std::filesystem::create_directory(dir_ + "/sub");
  ErrorOr<ServiceSetup> setup = Make();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(setup.ok()) << setup.error().message();
  EXPECT_EQ(setup.value().authFile, creds_);
  EXPECT_EQ(setup.value().root, dir_ + "/relative/root");
  EXPECT_EQ(setup.value().executable.front(), '/');
  EXPECT_EQ(setup.value().machine, "lab 1");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PLOZ_CONTROL_ADDR", "127.0.0.1:7735"}};
  EXPECT_EQ(setup.value().environment, env);  // the install-time root stays behind
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ServiceSetupTest, InstallRefusesControlCharactersAndBadCredentialFiles) {
  struct Case {
    const char* what;
    std::function<void(PlozAppRuntime&)> change;
  } cases[] = {
      {"machine", [](PlozAppRuntime& r) { r.Flags().MachineName = "lab\t1"; }},
      {"user", [](PlozAppRuntime& r) { r.Flags().WebUsername = "demo\n"; }},
      {"comment", [](PlozAppRuntime& r) { r.Flags().Comment = "a\x7f"; }},
      {"no file", [](PlozAppRuntime& r) { r.Flags().AuthFile = ""; }},
      {"missing", [this](PlozAppRuntime& r) { r.Flags().AuthFile = dir_ + "/none.json"; }},
      {"directory", [this](PlozAppRuntime& r) { r.Flags().AuthFile = dir_; }},
  };
  for (const Case& c : cases) {
    // Each case starts from the good flags again, so a refusal can come only from its own change.
    UserFlags saved = R.Flags();
    c.change(R);
    EXPECT_FALSE(Make().ok()) << c.what;
    R.Flags() = saved;
  }
  // The other actions need neither names nor file.
  R.Flags().MachineName = "lab\t1";
  R.Flags().AuthFile = "";
  EXPECT_TRUE(Make("start").ok());
  EXPECT_TRUE(Make("uninstall").ok());
}

TEST_F(ServiceSetupTest, AFileOthersCanReadIsInstalledWithAWarning) {
  ::chmod(creds_.c_str(), 0644);
  ErrorOr<ServiceSetup> setup = Make();
  ASSERT_TRUE(setup.ok());
  // 0644 has the read bit for others; 0640 below lacks it and must stay silent.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find(creds_), std::string::npos) << warnings_[0];
  ::chmod(creds_.c_str(), 0640);
  ASSERT_TRUE(Make().ok());
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace ploz
