// Handing memory the process no longer uses back to the system.
#pragma once

namespace ploz {

// Returns the free memory of every allocator arena to the system, so that
// a long-lived process that had a busy moment (an agent after a test) does
// not keep that moment's peak resident. Safe from any thread at any time.
void ReleaseFreeMemory();

}  // namespace ploz
