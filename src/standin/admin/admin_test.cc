// The operator's admin interface and the token that guards it.
#include "standin/admin/admin_server.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "standin/service/service_testing.h"
#include "standin/serving/httplib_config.h"

namespace standin {
namespace {

TEST(ServiceTest, AdminInterfaceWantsTheToken) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string url = ReadAll(s.stateDir() + "/admin.url");
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::SSLClient c("127.0.0.1", port);
  c.set_ca_cert_path(s.settings["PLOZ_CA_FILE"].c_str());
  c.enable_server_certificate_verification(true);
  auto none = c.Get("/agents");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = c.Get("/agents", {{"Authorization", "Bearer " + std::string(64, '0')}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(std::filesystem::status(s.stateDir() + "/admin.token").permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace standin
