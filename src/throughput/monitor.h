// The test monitor: starts a test's streams, samples, smooths, shows and
// records the aggregate rate, and ends the test at its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "throughput/datacounter.h"

namespace ploz {

struct PlozAppRuntime;

// The test ends at the first tick at which the whole seconds since its
// start exceed the limit.
bool TimeLimitPassed(std::chrono::nanoseconds sinceStart, int64_t limitSeconds);

// "Download Testing" / "Upload Testing" followed by iteration dots and
// 5 - iteration blanks (iteration 0..5).
std::string ProgressLabel(std::string_view resulttype, int64_t iteration);

// The monitor of one test step: its smoothed rates and the progress text it
// last showed. Each step makes its own, so nothing of one test's sampling
// carries over into the next.
// Where a monitor's progress goes: each piece of text as it is to be shown,
// the progress line rewritten in place with a carriage return.
using ProgressSink = std::function<void(std::string_view)>;

class Monitor {
 public:
  Monitor(PlozAppRuntime& R, ProgressSink show) : R_(R), show_(std::move(show)) {}

  // Sets the smoothed rate of "Down" or "Up" back to 0 for a new test.
  void StartSmoothing(std::string_view resulttype);

  // Smooths, records and shows one sample: result in bits per second, the
  // sample's number in its test from 0, and "Down" or "Up".
  void StoreAnddisplayResults(uint64_t result, int64_t iteration, std::string_view resulttype);

  // Runs the download or the upload test to its time limit; a stream's
  // fatal error ends it early and comes back.
  [[nodiscard]] std::optional<Error> RunDownload();
  [[nodiscard]] std::optional<Error> RunUpload();

 private:
  // Samples until the time limit has passed or a stream failed, then
  // raises the run's stop flag; the stream's error, if one failed.
  std::optional<Error> SampleLoop(const char* function, std::string_view resulttype,
                                  std::chrono::steady_clock::time_point start, int64_t limitSeconds,
                                  TransferRun& run, CarriedSample (*takeBytes)(TransferRun&));

  PlozAppRuntime& R_;
  ProgressSink show_;
  double smoothedbpsDownload = 0;
  double smoothedbpsUpload = 0;
  std::string lastResultsText;
};

}  // namespace ploz
