/*
 * Compares JOURNAL_STREAM with the "device:inode" of descriptor 2; an unset variable or a failed
 * fstat gives false.
 */
#include "platform/journal_stream.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace ploz {

bool StderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v) return false;
  struct stat st {};
  if (fstat(2, &st) != 0) return false;
  return std::string(v) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace ploz
