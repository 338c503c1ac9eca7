// Daemon mode entry.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Enters daemon mode, or carries out the service-manager action that the
// "daemon-cmd" flag names, and returns when that is over.
void Daemonize(PlozAppRuntime& R);

}  // namespace ploz
