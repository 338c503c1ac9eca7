#include "daemon/systemd_unit.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

TEST(DaemonSystemdUnit, EachDirectiveEscapesByItsOwnRules) {
  struct Case {
    std::string value;
    std::string exec, env, credential;
  } cases[] = {
      {"lab 1", "\"lab 1\"", "\"X=lab 1\"", "lab 1"},
      {"50% \"x\" $HOME", "\"50%% \\\"x\\\" $$HOME\"", "\"X=50%% \\\"x\\\" $HOME\"",
       "50%% \"x\" $HOME"},
      {"a\\b", "\"a\\\\b\"", "\"X=a\\\\b\"", "a\\b"},
      {"", "\"\"", "\"X=\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteExecArgument(c.value), c.exec) << c.value;
    EXPECT_EQ(QuoteEnvironment("X", c.value), c.env) << c.value;
    EXPECT_EQ(EscapeCredentialPath(c.value), c.credential) << c.value;
  }
}

TEST(DaemonSystemdUnit, ExecStartTakesTheCredentialFromTheServiceManager) {
  UnitValues v{"/usr/local/bin/plozcli",
               "/etc/ploz/creds%1.json",
               "lab 1",
               "50% \"x\" $HOME",
               {{"PLOZ_CONTROL_ADDR", "127.0.0.1:7735"}}};
  auto [text, err] = UnitText(v);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_NE(text.find("\nExecStart=\"/usr/local/bin/plozcli\" daemonmode "
                      "\"${CREDENTIALS_DIRECTORY}/authfile\" \"lab 1\" "
                      "\"50%% \\\"x\\\" $$HOME\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nLoadCredential=authfile:/etc/ploz/creds%%1.json\n"), std::string::npos);
  EXPECT_NE(text.find("\nEnvironment=\"PLOZ_CONTROL_ADDR=127.0.0.1:7735\"\n"), std::string::npos);
  EXPECT_EQ(text.find("upassword"), std::string::npos);

  v.comment.clear();
  EXPECT_NE(UnitText(v).first.find("\"${CREDENTIALS_DIRECTORY}/authfile\" \"lab 1\"\n"),
            std::string::npos);
  for (std::string UnitValues::*field : {&UnitValues::machine, &UnitValues::comment}) {
    UnitValues bad = v;
    bad.*field = "lab\n1";
    EXPECT_NE(UnitText(bad).second, std::nullopt);
  }
}

}  // namespace
}  // namespace ploz
