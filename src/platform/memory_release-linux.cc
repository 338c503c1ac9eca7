#include <malloc.h>

#include "platform/memory_release.h"

namespace ploz {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Every arena, not only the main one: each stream thread of a test
  // allocated from an arena of its own, and freeing leaves it mapped.
  malloc_trim(0);
#endif
}

}  // namespace ploz
