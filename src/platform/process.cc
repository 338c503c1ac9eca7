/*
 * Flushes stdio by hand, because _Exit need not write out buffered text.
 */
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

namespace ploz {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ploz
