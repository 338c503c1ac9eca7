#include "daemon/systemd_unit.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

TEST(DaemonSystemdUnit, EachDirectiveEscapesByItsOwnRules) {
  // The second row shows the differences: "%" is doubled in all three forms, the double quote gets
  // a backslash in the first two, and "$" is doubled only for exec.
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
  ErrorOr<std::string> unit = UnitText(v);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  const std::string& text = unit.value();
  EXPECT_NE(text.find("\nExecStart=\"/usr/local/bin/plozcli\" daemonmode -- "
                      "\"${CREDENTIALS_DIRECTORY}/authfile\" \"lab 1\" "
                      "\"50%% \\\"x\\\" $$HOME\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nLoadCredential=authfile:/etc/ploz/creds%%1.json\n"), std::string::npos);
  EXPECT_NE(text.find("\nEnvironment=\"PLOZ_CONTROL_ADDR=127.0.0.1:7735\"\n"), std::string::npos);
  EXPECT_EQ(text.find("upassword"), std::string::npos);

  v.comment.clear();
  EXPECT_NE(UnitText(v).value().find("\"${CREDENTIALS_DIRECTORY}/authfile\" \"lab 1\"\n"),
            std::string::npos);
  for (std::string UnitValues::*field : {&UnitValues::machine, &UnitValues::comment}) {
    UnitValues bad = v;
    bad.*field = "lab\n1";
    EXPECT_FALSE(UnitText(bad).ok());
  }
}

// Per directive, the hostile values it can carry (and how they are
// written) and those install must refuse.
TEST(DaemonSystemdUnit, ValuesADirectiveCannotCarryAreRefused) {
  const UnitValues good{"/usr/bin/plozcli", "/etc/ploz/creds.json", "lab", "", {}};
  struct Case {
    const char* what;
    std::string UnitValues::*field;
    std::string value;
    std::string line;  // the line written, or "" when refused
  } cases[] = {
      {"blank in the program", &UnitValues::executable, "/opt/my ploz/plozcli",
       "ExecStart=\"/opt/my ploz/plozcli\" daemonmode -- "},
      {"percent in the program", &UnitValues::executable, "/opt/50%/plozcli",
       "ExecStart=\"/opt/50%%/plozcli\" daemonmode -- "},
      {"dollar in the program", &UnitValues::executable, "/opt/a$b/plozcli", ""},
      {"double quote in the program", &UnitValues::executable, "/opt/a\"b/plozcli", ""},
      {"single quote in the program", &UnitValues::executable, "/opt/a'b/plozcli", ""},
      {"backslash in the program", &UnitValues::executable, "/opt/a\\b/plozcli", ""},
      {"new line in the program", &UnitValues::executable, "/opt/a\nb/plozcli", ""},
      {"backslash at the end of the credentials", &UnitValues::authFile, "/etc/creds\\", ""},
      {"blank at the end of the credentials", &UnitValues::authFile, "/etc/creds ", ""},
      {"backslash inside the credentials", &UnitValues::authFile, "/etc/a\\b c",
       "LoadCredential=authfile:/etc/a\\b c\n"},
      {"quotes, dollar and percent in the credentials", &UnitValues::authFile, "/etc/'a\"$b%",
       "LoadCredential=authfile:/etc/'a\"$b%%\n"},
      {"new line in the credentials", &UnitValues::authFile, "/etc/a\nRestart=no", ""},
      {"machine name that looks like a flag", &UnitValues::machine, "-debug",
       "daemonmode -- \"${CREDENTIALS_DIRECTORY}/authfile\" \"-debug\" \"c\"\n"},
      {"comment that looks like a flag", &UnitValues::comment, "--x",
       "daemonmode -- \"${CREDENTIALS_DIRECTORY}/authfile\" \"lab\" \"--x\"\n"},
      {"machine name ending in a backslash", &UnitValues::machine, "lab\\",
       "\"${CREDENTIALS_DIRECTORY}/authfile\" \"lab\\\\\" \"c\"\n"},
  };
  // Every line is a section, a directive or empty: nothing ran over into
  // the next line, and there are as many directives as with plain values.
  auto directives = [](const std::string& text) {
    size_t start = 0;
    int n = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line.front() == '[') continue;
      ++n;
      EXPECT_NE(line.find('='), std::string::npos) << line;
      EXPECT_NE(line.back(), '\\') << line;
    }
    return n;
  };
  UnitValues plain = good;
  plain.comment = "c";
  const int kDirectives = directives(UnitText(plain).value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnitValues v = good;
    v.comment = "c";
    v.*c.field = c.value;
    ErrorOr<std::string> unit = UnitText(v);
    EXPECT_EQ(CheckUnitValues(v).has_value(), !unit.ok());
    if (c.line.empty()) {
      EXPECT_FALSE(unit.ok());
      continue;
    }
    ASSERT_TRUE(unit.ok()) << unit.error().message();
    EXPECT_NE(unit.value().find(c.line), std::string::npos) << unit.value();
    EXPECT_EQ(directives(unit.value()), kDirectives);
  }
}

}  // namespace
}  // namespace ploz
