/*
 * Narrows the shared server list to one address family in a single pass under serversMu, gathering
 * log lines on the way and writing them after the lock is released.
 */
#include "selection/family_filter.h"

#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/server_address.h"

namespace ploz {

void KeepTestFamily(PlozAppRuntime& R) {
  const AddressFamily want = TestFamily(R.Flags());
  if (want == AddressFamily::kAny) return;
  const std::string need(FamilyName(want));
  std::vector<std::string> lines;
  {
    MutexLock lock(R.serversMu);
    auto& servers = R.APIServerlist.Servers;
    for (auto s = servers.begin(); s != servers.end();) {
      std::vector<std::string> kept;
      for (std::string& a : s->IpList) {
        const AddressFamily f = FamilyOfLiteral(a);
        if (f != AddressFamily::kAny && f != want) {
          lines.push_back("Skipping address " + a + ": not " + need);
        } else {
          kept.push_back(std::move(a));
        }
      }
      s->IpList = std::move(kept);
      // Also true of a server that came with no addresses at all.
      if (s->IpList.empty()) {
        lines.push_back("Skipping server " + s->Long_addr + ": no " + need + " address");
        // erase returns the next server, so advancing again here would skip one.
        s = servers.erase(s);
        continue;
      }
      s->Ips.clear();
      for (const std::string& a : s->IpList) s->Ips += (s->Ips.empty() ? "" : " ") + a;
      ++s;
    }
  }
  // Logged outside the lock: the test log takes its own.
  for (const std::string& line : lines) LogAdd(R, line);
}

}  // namespace ploz
