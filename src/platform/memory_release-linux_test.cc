#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/memory_release.h"

namespace ploz {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Small blocks filled and freed, every 64th kept, so the heap cannot just
// shrink from its top: what was freed stays resident in the holes until
// released, as a test's buffers did in the agent.
TEST(ReleaseFreeMemory, GivesBackFreedMemoryInTheMiddleOfTheHeap) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  constexpr size_t kBlock = 16 << 10;
  constexpr size_t kTotal = 64 << 20;
  std::vector<void*> blocks;
  blocks.reserve(kTotal / kBlock);
  for (size_t n = 0; n < kTotal; n += kBlock) {
    void* b = std::malloc(kBlock);
    std::memset(b, 1, kBlock);
    blocks.push_back(b);
  }
  std::vector<void*> kept;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 64 == 63) {
      kept.push_back(blocks[i]);
    } else {
      std::free(blocks[i]);
    }
  }
  const long before = ResidentBytes();
  ReleaseFreeMemory();
  const long after = ResidentBytes();
  for (void* b : kept) std::free(b);
  EXPECT_LE(after, before - static_cast<long>(kTotal) / 2)
      << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace ploz
