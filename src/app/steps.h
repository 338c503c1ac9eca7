// The six named steps of a test and their registration.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Registers "StartSpeedTestDownload", "StartSpeedTestUpload", "Results",
// "APIauth", "APIservers" and "PushResultstoServer" in that order.
void RegisterSteps(PlozAppRuntime& R);

// The "APIservers" step: the server list and results key, the latency
// probes, the ranking and stream plan, then the buffer-bloat probe, with a
// pause for it to sample the idle line when ICMP works.
void APIservers(PlozAppRuntime& R);

}  // namespace ploz
