#include "throughput/datacounter.h"

#include <string>
#include <string_view>

#include "core/runtime.h"
#include "core/trace_log.h"

namespace ploz {

namespace {

// label names the bytes in the trace ("recvd", "sent").
CarriedSample TakeBytes(TransferRun& run, std::atomic<uint64_t>& total, std::string_view function,
                        std::string_view label) {
  // The trace is written after the instant is taken: a write that blocks
  // must not stretch the sample's window.
  CarriedSample sample = SampleSincePrevious(run.tallies, run.threadBytesLast, run.threadReadLast,
                                             [] { return std::chrono::steady_clock::now(); });
  static const std::string dashes(53, '-');
  TraceInfo("ploz", function, dashes);
  TraceInfo("ploz", function,
            "Bytes " + std::string(label) + " Now = " + std::to_string(sample.bytes));
  TraceInfo("ploz", function, dashes);
  total.fetch_add(sample.bytes);
  return sample;
}

}  // namespace

CarriedSample GetBytesRecvd(DownloadRun& run) {
  return TakeBytes(run, run.R.Counter(&TestResults::down_bytes), "GetBytesRecvd", "recvd");
}

CarriedSample GetBytesSent(UploadRun& run) {
  return TakeBytes(run, run.R.Counter(&TestResults::up_bytes), "GetBytesSent", "sent");
}

}  // namespace ploz
