#include "standin/fleet/schedule_slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace standin {
namespace {

TEST(ScheduleSlotsTest, OnlySaneNumbersAreTaken) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } intervals[] = {
      {"60", 60},
      {"3600", 3600},
      {"604800", 604800},
      {"59", std::nullopt},
      {"604801", {}},
      {"0", {}},
      {"-60", {}},
      {"+60", {}},
      {"3600s", {}},
      {" 60", {}},
      {"", {}},
      {"1e3", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : intervals) {
    ploz::ErrorOr<int64_t> got = ParseIntervalSeconds(c.text);
    EXPECT_EQ(got.ok() ? std::optional(got.value()) : std::nullopt, c.seconds) << c.text;
    if (!got.ok()) {
      EXPECT_NE(got.error().message().find("SECONDS must be a whole number from 60 to 604800"),
                std::string::npos);
    }
  }
  struct SlipCase {
    const char* text;
    std::optional<double> slip;
  } slips[] = {
      {"1", 1.0},   {"0.25", 0.25}, {"1.0", 1.0}, {"0.001", 0.001}, {"0", {}},
      {"0.0", {}},  {"1.01", {}},   {"-0.5", {}}, {"nan", {}},      {"inf", {}},
      {"1e-1", {}}, {"", {}},       {"0.5 ", {}}, {"0.5.1", {}},
  };
  for (const SlipCase& c : slips) {
    ploz::ErrorOr<double> got = ParseSlip(c.text);
    EXPECT_EQ(got.ok() ? std::optional(got.value()) : std::nullopt, c.slip) << c.text;
  }
  struct ScaleCase {
    std::optional<std::string_view> text;
    std::optional<int64_t> scale;
  } scales[] = {
      {std::nullopt, 1}, {"1", 1},    {"1000", 1000}, {"0", {}},
      {"1001", {}},      {"ten", {}}, {"", {}},       {"-5", {}},
  };
  for (const ScaleCase& c : scales) {
    ploz::ErrorOr<int64_t> got = ParseTimeScale(c.text);
    EXPECT_EQ(got.ok() ? std::optional(got.value()) : std::nullopt, c.scale)
        << c.text.value_or("(unset)");
    if (!got.ok()) {
      EXPECT_NE(got.error().message().find("PLOZ_STANDIN_TIME_SCALE must be a whole number"),
                std::string::npos);
    }
  }
}

TEST(ScheduleSlotsTest, SlotsFollowTheWallClockAndStartsFallInTheSlip) {
  struct SlotCase {
    int64_t at;
    int64_t start;
  } slots[] = {{0, 0}, {999, 0}, {1000, 1000}, {1500, 1000}, {-1, -1000}, {-1000, -1000}};
  for (const SlotCase& c : slots) {
    Slot s = SlotAt(c.at, 1000);
    EXPECT_EQ(s.start, c.start) << c.at;
    EXPECT_EQ(s.end, c.start + 1000) << c.at;
  }
  struct Case {
    const char* what;
    double slip;
    int64_t earliest;
    double draw;
    std::optional<int64_t> at;
  } cases[] = {
      {"the slot's first instant", 1, 0, 0, 0},
      {"half way", 1, 0, 0.5, 500},
      {"the last instant, never the next slot", 1, 0, 0.99999, 999},
      {"a draw of 1 stays inside", 1, 0, 1.0, 999},
      {"within the slip only", 0.1, 0, 0.5, 50},
      {"planned before the slot", 1, -400, 0.25, 250},
      {"planned late: the rest of the window", 1, 500, 0.5, 750},
      {"planned late at once only for a draw of 0", 1, 500, 0, 500},
      {"planned after the slip's end", 0.1, 100, 0.5, std::nullopt},
      {"planned at the slot's end", 1, 1000, 0.5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartInSlot({1000 * 0, 1000}, c.slip, c.earliest, c.draw), c.at) << c.what;
  }
}

}  // namespace
}  // namespace standin
