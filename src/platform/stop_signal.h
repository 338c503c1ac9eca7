// Interrupt and termination signals for a process that runs until told to
// stop.
#pragma once

namespace ploz {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts later, so that only WaitForStopSignal sees them; ignores SIGPIPE.
// Call before any other thread starts.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM; returns its number.
int WaitForStopSignal();

// False when the parent is process 1 (a service manager started us).
bool RunsInteractively();

}  // namespace ploz
