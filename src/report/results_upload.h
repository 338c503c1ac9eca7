// Sends the result of a test, with its test log, to the results endpoint.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ploz {

struct PlozAppRuntime;

// The work of the "PushResultstoServer" step: posts the result document
// and keeps the results page address; the error that ends the test.
[[nodiscard]] std::optional<Error> PostResults(PlozAppRuntime& R);

// The per-test texts of the result document, in the document's member order.
// Every one is inserted as it stands; the quotes, where a member is a
// string, are the document's.
struct ResultDocumentValues {
  std::string rawDown;  // test data "Raw_Down"
  std::string rawUp;    // test data "Raw_Up"
  std::string key;      // the results key
  std::string userAgent;
  std::string linkStress;
  std::string linkStressDoing;
  std::string upValues;  // ArraytoString of the upload samples
  std::string age;       // RFC 3339 local time
  std::string totalBytes;
  std::string ping;
  std::string pingMax;
  std::string bestSpeedDown;
  std::string bestSpeedUp;
  std::string totalBytesDown;
  std::string totalBytesUp;
  std::string platform;
  std::string streamsDown;
  std::string downAvgThruput;
  std::string streams;
  std::string avgThruput;
  std::string pingServersRids;
  std::string pingChartMs;
  std::string pingServersLocations;
  std::string streamsUp;
  std::string testRuntime;
  std::string log;  // serialised test log, without brackets
};

// Reads the values from the record in member order, the test log last so the
// entry that "test_runtime" adds is part of it.
ResultDocumentValues CollectDocumentValues(PlozAppRuntime& R, std::string age);

// The result document: one member per line, tab-indented.
std::string BuildResultDocument(const ResultDocumentValues& v);

// Prepares the document for embedding in the envelope's "json" string:
// backslashes and quotes escaped, all white space removed, and the test log's
// "^" turned back into blanks.
std::string EscapeResultDocument(std::string_view document);

// The upload envelope around an escaped document. The comment is escaped as
// the content of a JSON string.
std::string BuildUploadEnvelope(std::string_view escapedDocument, std::string_view comment,
                                std::string_view postkey);

// RFC 3339 at whole seconds in local time: "+01:00"-style offset, or "Z".
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

// url with the results key at the start of its request tag shown as "****".
std::string MaskResultsKey(std::string_view url, std::string_view postkey);

// "[" + the values in shortest plain form joined by "," + "]".
std::string ArraytoString(const std::vector<double>& values);

// The results base URL + "/post?c=" + a new request tag.
std::string getPOSTUrl(PlozAppRuntime& R);

// Posts body to url; returns the answer's string member "url", or "", or
// the failure of the request.
ErrorOr<std::string> postDATA(PlozAppRuntime& R, const std::string& url, const std::string& body);

}  // namespace ploz
