/*
 * Runs a speed test from the start of its streams to the figure left in the results. RunDownload
 * and RunUpload get a run from the stream starters and pass it to SampleLoop, which on each tick
 * takes the bytes newly counted, smooths and shows their rate and adds the sample to a TestFigure.
 * A stream's error or the time limit ends the loop, and both raise the run's monitorExited flag.
 * The smoothed rates and the progress text live in the Monitor, so StartSmoothing must come before
 * a test's first sample.
 */
#include "throughput/monitor.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "base/speed_units.h"
#include "core/measurement_log.h"
#include "core/results.h"
#include "core/runtime.h"
#include "core/trace_log.h"
#include "throughput/download.h"
#include "throughput/ticker.h"
#include "throughput/upload.h"

namespace ploz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* TextDownloadTesting = "Download Testing";
constexpr const char* TextUpTesting = "Upload Testing";

}  // namespace

bool TimeLimitPassed(std::chrono::nanoseconds sinceStart, int64_t limitSeconds) {
  // The cast drops the fraction, so with a limit of 10 a tick at 10.9 s goes on and one at 11.0 s
  // ends the test.
  return std::chrono::duration_cast<std::chrono::seconds>(sinceStart).count() > limitSeconds;
}

std::string ProgressLabel(std::string_view resulttype, int64_t iteration) {
  std::string label = resulttype == "Down" ? TextDownloadTesting : TextUpTesting;
  // Dots and blanks add up to 5 whatever the iteration, so the label keeps its width and neither
  // count goes negative.
  int64_t dots = std::clamp<int64_t>(iteration, 0, 5);
  label.append(static_cast<size_t>(dots), '.');
  label.append(static_cast<size_t>(5 - dots), ' ');
  return label;
}

bool Recorded(std::string_view resulttype, int64_t iteration) {
  return (resulttype == "Up" && iteration > 0) || (resulttype == "Down" && iteration > 2);
}

// These numbers must match the first iterations Recorded accepts.
TestFigure::TestFigure(std::string_view resulttype) : firstRecorded_(resulttype == "Up" ? 1 : 3) {}

void TestFigure::Add(const CarriedSample& sample) {
  at_.push_back(sample.at);
  // Running totals let Rate get a window's bytes with one subtraction.
  carried_.push_back((carried_.empty() ? 0 : carried_.back()) + sample.bytes);
}

std::optional<uint64_t> TestFigure::Rate() const {
  const int64_t n = static_cast<int64_t>(at_.size());
  // The base sample only opens the window; its own bytes are left out. Twenty download samples
  // give base 9 and a window up to sample 19. Four give max(1, 2) = 2, a single interval, and
  // three give none because base 2 is already the last sample.
  const int64_t base = std::max((n - 1) / 2, firstRecorded_ - 1);
  if (base < 0 || base >= n - 1) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at_[n - 1] - at_[base]);
  return SampleRate(carried_[n - 1] - carried_[base], ns.count());
}

// Each stream's window ends at the instant its count was read and starts
// the next one (SampleSincePrevious); the first ones open here.
std::optional<Error> Monitor::SampleLoop(const char* function, std::string_view resulttype,
                                         Clock::time_point start, int64_t limitSeconds,
                                         TransferRun& run,
                                         CarriedSample (*takeBytes)(TransferRun&)) {
  Ticker ticker(SamplePeriod(R_.Flags().Hertz));
  std::fill(run.threadReadLast.begin(), run.threadReadLast.end(), Clock::now());
  TestFigure figure(resulttype);
  for (int64_t iteration = 0;; ++iteration) {
    ticker.Wait();
    // A stream's fatal error ends the test: the streams stop, the step reports it.
    if (auto err = run.failure.Get()) {
      // The failure is looked for before the sample is taken, so a failed test gets no final
      // figure.
      run.monitorExited.store(true, std::memory_order_release);
      return err;
    }
    TraceInfo("ploz", function, "Running Monitor");
    CarriedSample sample = takeBytes(run);
    // Without streams no count gives the sample an instant.
    if (sample.at == Clock::time_point{}) sample.at = Clock::now();
    StoreAnddisplayResults(sample.bitsPerSecond, iteration, resulttype);
    // Unrecorded samples go in too, because the window may open at the last of them.
    figure.Add(sample);
    if (TimeLimitPassed(Clock::now() - start, limitSeconds)) {
      run.monitorExited.store(true, std::memory_order_release);
      // Without a rate, the last smoothed value, if one was stored, stays as the result.
      if (std::optional<uint64_t> rate = figure.Rate()) {
        R_.Counter(resulttype == "Up" ? &TestResults::Upload : &TestResults::Download).store(*rate);
      }
      return std::nullopt;
    }
  }
}

void Monitor::StartSmoothing(std::string_view resulttype) {
  if (resulttype == "Down") smoothedbpsDownload = 0;
  if (resulttype == "Up") smoothedbpsUpload = 0;
}

void Monitor::StoreAnddisplayResults(uint64_t result, int64_t iteration,
                                     std::string_view resulttype) {
  PlozAppRuntime& R = R_;
  const bool up = resulttype == "Up";
  double& smoothed = up ? smoothedbpsUpload : smoothedbpsDownload;
  if (Recorded(resulttype, iteration)) {
    // Smoothing starts from 0, so a steady 100 gives 50, 75, then 87.5.
    double smoothedResult = 0.5 * smoothed + 0.5 * static_cast<double>(result);
    smoothed = smoothedResult;
    uint64_t converted = static_cast<uint64_t>(smoothedResult);
    AddtoResults(R, up ? ResultKey("UpValues") : ResultKey("DownValues"),
                 static_cast<double>(converted) / static_cast<double>(mb));
    LogAdd(R, std::string(up ? "Current Upload speed = " : "Current Download speed = ") +
                  HumanSpeed(converted));
    R.Counter(up ? &TestResults::Upload : &TestResults::Download).store(converted);
  }
  const uint64_t shown = static_cast<uint64_t>(smoothed);
  if (iteration > 2) {
    TraceInfo("ploz", "StoreAnddisplayResults", "Current Speed = " + HumanSpeed(result));
    TraceInfo("ploz", "StoreAnddisplayResults", "Smoothed Speed = " + HumanSpeed(shown));
  }
  if (iteration > 5) {
    // From iteration 6 on the label stays as iteration 5 left it, with five dots, and only the
    // speed changes.
    show_("\r" + lastResultsText + " ( " + HumanSpeed(shown) + " )");
  } else {
    lastResultsText = ProgressLabel(resulttype, iteration);
    show_("\r" + lastResultsText);
  }
}

std::optional<Error> Monitor::RunDownload() {
  PlozAppRuntime& R = R_;
  R.SetCurrentlyDoing("download");
  LogAdd(R, "Starting Download speed test");
  StartSmoothing("Down");
  TraceStart("ploz", "PerformDownloadSpeedTest");

  // Creates this test's counters with their stop flag cleared.
  std::shared_ptr<DownloadRun> run = runDownloaders(R);
  const UserFlags& flags = R.Flags();

  // The clock starts once the streams have been started, so their start-up does not use up the
  // limit.
  const Clock::time_point start = Clock::now();
  const int64_t limit = ParseDecimal(flags.DownloadTimeLimit);
  // An error returns before the completion log, the "ending" state and the pause.
  if (auto err = SampleLoop("PerformDownloadSpeedTest", "Down", start, limit, *run, GetBytesRecvd))
    return err;

  TraceInfo("ploz", "PerformDownloadSpeedTest", "Quiting Monitor");
  LogAdd(R, "Completed Download Speed test");
  R.SetCurrentlyDoing("ending");
  TraceDone("ploz", "PerformDownloadSpeedTest");
  show_("\r" + lastResultsText + " ( Clearing up )" + std::string(31, ' '));
  // Lets the download streams wind down before the upload test measures.
  if (!flags.DownloadOnly) std::this_thread::sleep_for(std::chrono::seconds(4));
  // The 50 blanks cover the 47 characters written after the label above, and the newline closes
  // the progress line.
  show_("\r" + lastResultsText + std::string(50, ' ') + "\n");
  return std::nullopt;
}

std::optional<Error> Monitor::RunUpload() {
  PlozAppRuntime& R = R_;
  R.SetCurrentlyDoing("upload");
  StartSmoothing("Up");
  LogAdd(R, "Starting Upload speed test");
  TraceStart("ploz", "PerformUploadSpeedTestAlpha");

  // Unlike in the download test, the time runaUploaders takes counts towards the limit.
  const Clock::time_point start = Clock::now();
  const int64_t limit = ParseDecimal(R.Flags().UploadTimeLimit);
  // Creates this test's counters with their stop flag cleared.
  std::shared_ptr<UploadRun> run = runUploaders(R);
  if (auto err = SampleLoop("PerformUploadSpeedTestAlpha", "Up", start, limit, *run, GetBytesSent))
    return err;

  TraceInfo("ploz", "PerformUploadSpeedTestAlpha", "Quiting Monitor");
  LogAdd(R, "Completed Upload Speed test");
  show_("\r" + lastResultsText + " ( Clearing up )" + std::string(31, ' '));
  show_("\r" + lastResultsText + std::string(50, ' ') + "\n");
  return std::nullopt;
}

}  // namespace ploz
