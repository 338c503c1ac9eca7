/*
 * Registers the steps on a new runtime and compares the names in regDmethods with a fixed list, so
 * a missing, extra or reordered step fails, as does an empty Action.
 */
#include "app/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime.h"

namespace ploz {
namespace {

TEST(RegisterStepsTest, RegistersTheSixStepsInOrder) {
  PlozAppRuntime R;
  RegisterSteps(R);
  std::vector<std::string> names;
  for (const Plozmethod& m : R.regDmethods) {
    names.push_back(m.Name);
    EXPECT_TRUE(m.Action) << m.Name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"StartSpeedTestDownload", "StartSpeedTestUpload", "Results",
                                      "APIauth", "APIservers", "PushResultstoServer"}));
}

}  // namespace
}  // namespace ploz
