/*
 * Feeds a confirmation line to the scanner cut in different ways and checks which piece completes
 * it, that near misses stay unfound, and that the carried tail stays short and ends up empty on a
 * match.
 */
#include "throughput/reply_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ploz {
namespace {

TEST(TransferReplyScanTest, FindsTheConfirmationHoweverTheBodyIsCut) {
  const std::string want = "ok 209715200 bytes uploaded.";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int confirmedAt;  // the piece after which it is found; -1: never
  } cases[] = {
      {"whole", {want}, 0},
      {"within a longer body", {"<html>\n" + want + "\n</html>"}, 0},
      {"split in two", {"ok 2097", "15200 bytes uploaded."}, 1},
      {"one byte a piece", {}, static_cast<int>(want.size()) - 1},
      {"after a long prefix",
       {std::string(100000, 'x'), "xx" + want.substr(0, 5), want.substr(5)},
       2},
      {"split across three", {"..ok 20", "9715200 bytes up", "loaded.!"}, 2},
      {"another size", {"ok 209715201 bytes uploaded."}, -1},
      {"letter case", {"OK 209715200 bytes uploaded."}, -1},
      {"cut short", {"ok 209715200 bytes uploaded"}, -1},
      {"a byte between the halves", {"ok 209715200 byt", "x", "es uploaded."}, -1},
      {"empty pieces around it", {"", "ok 209715200 ", "", "bytes uploaded.", ""}, 3},
      {"nothing", {}, -1},
  };
  for (Case& c : cases) {
    // Filled in here from want: 28 one-byte pieces, so the match comes at index 27.
    if (std::string(c.name) == "one byte a piece") {
      for (char ch : want) c.pieces.push_back(std::string(1, ch));
    }
    // Fresh for each case, so that bytes left by one body cannot complete a match in the next.
    std::string tail;
    int foundAt = -1;
    // Stops at the first match, since that empties tail and a further call would begin a new
    // search.
    for (size_t i = 0; i < c.pieces.size() && foundAt < 0; ++i) {
      // After the long prefix, tail is cut from 100000 bytes to 27, then ends in "ok 20", and the
      // third piece completes the line.
      if (ScanForConfirmation(want, c.pieces[i], &tail)) foundAt = static_cast<int>(i);
      // Never more held than a confirmation cut before its last byte needs.
      EXPECT_LT(tail.size(), want.size()) << c.name << ", piece " << i;
    }
    EXPECT_EQ(foundAt, c.confirmedAt) << c.name;
    if (foundAt >= 0) {
      EXPECT_EQ(tail, "") << c.name;
    }
  }
}

TEST(TransferReplyScanTest, AnEmptyConfirmationIsThereAtOnce) {
  // Starts filled, so the check below shows that the early return clears it.
  std::string tail = "left";
  EXPECT_TRUE(ScanForConfirmation("", "anything", &tail));
  EXPECT_EQ(tail, "");
}

}  // namespace
}  // namespace ploz
