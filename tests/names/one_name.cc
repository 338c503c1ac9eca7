// Compiled, never run: names one name of a kind (NAME_KIND, NAME_TEXT come
// from the command line), which must build exactly when the name is known.
#include "core/names.h"
#include "daemon/event_names.h"

constexpr ploz::NAME_KIND kName(NAME_TEXT);

int main() {
  return kName.name().empty() ? 1 : 0;
}
