#include "standin/serving/request_log.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(RequestLogTest, MasksSecretValues) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/front/0k", "/front/0k"},
      {"/front/upload.cgi?key=abc", "/front/upload.cgi?key=****"},
      {"/?typ=p&req=t1&apikey=90817263&ipv4=1", "/?typ=p&req=****&apikey=****&ipv4=1"},
      {"/front/k?c=resultskey-1700000000-12", "/front/k?c=****-1700000000-12"},
      {"/front/k?c=nodash", "/front/k?c=****"},
      {"/x?key&a=1&&", "/x?key&a=1&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskTarget(c.in), c.out);
  EXPECT_EQ(MaskForm("uname=demo&upassword=demo"), "uname=demo&upassword=****");
  EXPECT_EQ(MaskForm("apikey=1234"), "apikey=****");
}

}  // namespace
}  // namespace standin
