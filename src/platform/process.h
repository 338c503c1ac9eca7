// Ending the process.
#pragma once

namespace ploz {

// Flushes standard output and error and ends the process at once. Transfer
// streams may still be running on other threads, so no static destructors
// run: a stream must never see a torn-down object.
[[noreturn]] void ExitProcess(int status);

}  // namespace ploz
