// The six named steps of a test and their registration. Each step is the
// one place where the error that ends its test is reported (HandleError);
// the work below it returns its errors.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Registers "StartSpeedTestDownload", "StartSpeedTestUpload", "Results",
// "APIauth", "APIservers" and "PushResultstoServer" in that order.
void RegisterSteps(PlozAppRuntime& R);

// "APIauth": resets the per-test state, restarts both logs and obtains the
// test's temporary key.
void APIauth(PlozAppRuntime& R);

// "APIservers": the server list and results key, the latency probes, the
// ranking and stream plan, then the buffer-bloat probe, with a pause for it
// to sample the idle line when ICMP works.
void APIservers(PlozAppRuntime& R);

// "StartSpeedTestDownload" and "StartSpeedTestUpload": one transfer test
// each, to its time limit or to a stream's fatal error.
void PerformDownloadSpeedTest(PlozAppRuntime& R);
void PerformUploadSpeedTest(PlozAppRuntime& R);

// "PushResultstoServer": posts the result document.
void PushResultstoServer(PlozAppRuntime& R);

// "Results": shows the result or writes its file.
void OutputResults(PlozAppRuntime& R);

}  // namespace ploz
