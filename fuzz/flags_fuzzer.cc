// The command line: arguments separated by NUL bytes, parsed by the global
// flag set and by the daemon command's, both bound to one record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/flags.h"
#include "core/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  static ploz::UserFlags flags;
  for (bool interspersed : {false, true}) {
    ploz::FlagSet set;
    ploz::AddUserFlags(set, flags);
    set.SetDefaults();
    std::optional<ploz::Error> err = interspersed ? set.ParseInterspersed(args) : set.Parse(args);
    (void)err;
    (void)set.HelpLines();
    (void)set.GetString("up");
    (void)set.GetInteger("hz");
    (void)ploz::CheckTestValues(flags, interspersed);
  }
  return 0;
}
