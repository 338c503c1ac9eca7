#include "throughput/filler.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ploz {
namespace {

// The filler block every upload body repeats: "ABCDEFGHIJ" over and over.
// A constant, so streams of an earlier test may go on reading it while a
// later test starts.
constexpr size_t dataBlockSizeUpload = 1024;
constexpr std::array<char, dataBlockSizeUpload> dataBlockForUpload = [] {
  std::array<char, dataBlockSizeUpload> block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 10);
  return block;
}();

}  // namespace

std::string_view UploadBlock() {
  return std::string_view(dataBlockForUpload.data(), dataBlockForUpload.size());
}

void FillFromBlock(char* buf, size_t len) {
  // One copy of the block, then the filled part copied onto the rest in
  // doubling steps: the same bytes as copying the block over and over, but
  // through a few large copies instead of one small copy per KiB, which
  // made this the client's largest cost per uploaded byte.
  const size_t block = dataBlockForUpload.size();
  size_t done = std::min(len, block);
  std::memcpy(buf, dataBlockForUpload.data(), done);
  while (done < len) {
    size_t n = std::min(done, len - done);
    std::memcpy(buf + done, buf, n);
    done += n;
  }
}

}  // namespace ploz
