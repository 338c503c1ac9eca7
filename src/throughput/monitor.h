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
#include <vector>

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

// Whether the sample of that number is smoothed and recorded: every upload
// sample but the first, every download sample from the fourth on. The
// earlier ones hold connection set-up and slow start.
bool Recorded(std::string_view resulttype, int64_t iteration);

// The figure a test ends on: the rate the streams carried over the later
// half of its samples. The smoothed rate follows the last two or three
// samples, and on a line with a long round trip or loss those swing with
// TCP's recovery by far more than the test's own mean moves: by a sixth
// either way on a 100 ms line with 2% loss, and above the line's capacity
// when a repaired hole releases a second's data at once. The later half
// leaves slow start out even at a 600 ms round trip.
class TestFigure {
 public:
  explicit TestFigure(std::string_view resulttype);
  // The samples of the test, in order.
  void Add(const CarriedSample& sample);
  // Bits per second from the middle sample (but never before the last one
  // left unrecorded) to the last; none while the test has too few samples
  // for a window of its own.
  std::optional<uint64_t> Rate() const;

 private:
  int64_t firstRecorded_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  std::vector<uint64_t> carried_;  // bytes up to and including each sample
};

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
  // raises the run's stop flag; the test's figure (TestFigure) replaces its
  // last smoothed rate. The stream's error, if one failed.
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
