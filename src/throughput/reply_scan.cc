/*
 * Searches a body that comes in pieces by joining each piece to a short carried tail.
 */
#include "throughput/reply_scan.h"

namespace ploz {

bool ScanForConfirmation(std::string_view want, std::string_view piece, std::string* tail) {
  if (want.empty()) {
    tail->clear();
    return true;
  }
  tail->append(piece);
  if (tail->find(want) != std::string::npos) {
    tail->clear();
    return true;
  }
  // want is not empty here, so size() - 1 cannot wrap: a 28-byte want keeps 27 bytes.
  if (tail->size() >= want.size()) tail->erase(0, tail->size() - (want.size() - 1));
  return false;
}

}  // namespace ploz
