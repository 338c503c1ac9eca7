/*
 * Checks what the filler block holds and that a longer fill restarts at the block's first byte.
 */
#include "throughput/filler.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ploz {
namespace {

TEST(TransferUploadBlockTest, FillerBlockAndReadsFromItsStart) {
  std::string_view block = UploadBlock();
  ASSERT_EQ(block.size(), 1024u);
  EXPECT_EQ(block.substr(0, 12), "ABCDEFGHIJAB");
  // 1024 is not a multiple of 10, so the block ends mid-cycle.
  EXPECT_EQ(block.substr(1020), "ABCD");

  std::string buf(2500, '\0');
  FillFromBlock(buf.data(), buf.size());
  EXPECT_EQ(buf.substr(0, 1024), block);
  EXPECT_EQ(buf.substr(1024, 1024), block) << "starts again after the block's last byte";
  EXPECT_EQ(buf.substr(2048), block.substr(0, 452));
  std::string small(8, 'z');
  FillFromBlock(small.data(), 7);
  // The eighth byte must stay untouched.
  EXPECT_EQ(small, "ABCDEFGz");
}

}  // namespace
}  // namespace ploz
