/*
 * Checks the head reader at three levels: ParseStatusLine on single lines, Feed on raw bytes, and
 * TakeLine on the lines of a redirected response. Each test walks a table of inputs with the
 * results expected for them. The raw-byte test folds all results of a reader into one string with
 * Summary, so one comparison covers them whichever way the input was cut. The line test instead
 * keeps one reader through all its steps, because what carries over from line to line is what it
 * checks.
 */
#include "api/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ploz {
namespace {

// Covers both answers of ParseStatusLine: a value for lines that start with "HTTP/", even when the
// code is missing or malformed, and nullopt for the rest. The lower-case "http/1.1" row pins the
// prefix as case-sensitive.
TEST(HttpHeadTest, StatusLineGivesCodeAndText) {
  struct Case {
    const char* line;
    bool isStatus;
    long status;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200, "200 OK"},
      {"HTTP/2 503 Service Unavailable\n", true, 503, "503 Service Unavailable"},
      {"HTTP/1.0 404\r\n", true, 404, "404"},
      {"HTTP/1.1 2x0 Odd\r\n", true, 0, "2x0 Odd"},  // not digits: no code
      {"HTTP/1.1\r\n", true, 0, ""},
      {"Content-Type: text/plain\r\n", false, 0, ""},
      {"\r\n", false, 0, ""},
      {"http/1.1 200 OK\r\n", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<StatusLine> got = ParseStatusLine(c.line);
    ASSERT_EQ(got.has_value(), c.isStatus) << c.line;
    // Rows that are not status lines have no value to compare; reading got past this point would
    // be undefined for them.
    if (!got) continue;
    EXPECT_EQ(got->status, c.status) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
  }
}

// What a reader made of its bytes, in one line that compares and prints.
std::string Summary(long status, bool complete, uint64_t interimBytes, bool coded, bool bad,
                    bool mayBeInterim, uint64_t bytes) {
  // Flags appear only when set, so an interim head of 25 bytes followed by a bare 200 head of 19
  // gives "status 200 complete interim bytes 25 head bytes 44".
  return "status " + std::to_string(status) + (complete ? " complete" : "") + " interim bytes " +
         std::to_string(interimBytes) + (coded ? " coded" : "") + (bad ? " bad" : "") +
         (mayBeInterim ? " may be interim" : "") + " head bytes " + std::to_string(bytes);
}

// Whole responses and pieces of them, read from raw bytes. Every case is
// read whole, then cut in two at every point and one byte at a time: a
// reader that loses or doubles the bytes around a cut shows up as a
// different result.
TEST(HttpHeadTest, ReadsHeadsFromBytesCutAnywhere) {
  // The name and the line end add nine bytes to kMaxHeadLine, so this line is over the cap even
  // without its line end.
  const std::string longLine = "X-Pad: " + std::string(kMaxHeadLine, 'a') + "\r\n";
  // The expected values describe the reader after head and rest have both been fed. A case's
  // interimBytes counts line ends as well: "HTTP/1.1 100 Continue" is 21 bytes, its line end and
  // the blank line add 4, which makes 25.
  struct Case {
    const char* name;
    std::string head;  // what is read as head lines
    std::string rest;  // a body, or the start of a line whose end has not come
    long status;
    bool complete;
    uint64_t interimBytes;
    bool coded;
    bool bad;
    bool mayBeInterim;
  } cases[] = {
      {"final head and body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", 200, true, 0,
       false, false, false},
      {"bare line feeds", "HTTP/1.0 404 Not Found\nServer: x\n\n", "", 404, true, 0, false, false,
       false},
      {"100 Continue then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "", 200,
       true, 25, false, false, false},
      {"two interim heads with fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
       "HTTP/1.1 201 Created\r\n\r\n",
       "", 201, true, 58, false, false, false},
      {"101 is final, what follows is not read",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 101,
       true, 0, false, false, false},
      {"interim head alone", "HTTP/1.1 100 Continue\r\n\r\n", "", 100, false, 25, false, false,
       true},
      {"interim head not ended yet", "HTTP/1.1 100 Continue\r\n", "X: y", 100, false, 0, false,
       false, true},
      {"status line cut inside an interim code", "", "HTTP/1.1 1", 0, false, 0, false, false, true},
      {"status line cut after 101", "", "HTTP/1.1 101", 0, false, 0, false, false, false},
      {"status line cut inside a final code", "", "HTTP/1.1 2", 0, false, 0, false, false, false},
      {"final head not ended yet", "HTTP/1.1 200 OK\r\n", "Content-Le", 200, false, 0, false, false,
       false},
      {"transfer coding, any case", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", "",
       200, true, 0, true, false, false},
      {"coding of an interim head does not carry over",
       "HTTP/1.1 100 Continue\r\nContent-Encoding: gzip\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "", 200,
       true, 49, false, false, false},
      {"a folded line is no field of its own",
       "HTTP/1.1 200 OK\r\nX-Note: a\r\n Transfer-Encoding: chunked\r\n\r\n", "", 200, true, 0,
       false, false, false},
      {"a folded value belongs to its field",
       "HTTP/1.1 200 OK\r\nContent-Encoding:\r\n\tgzip\r\n\r\n", "", 200, true, 0, true, false,
       false},
      {"not a status line", "HTP/1.1 200 OK\r\n", "\r\n", 0, false, 0, false, true, false},
      {"a blank line first", "\r\n", "HTTP/1.1 200 OK\r\n\r\n", 0, false, 0, false, true, false},
      {"code not digits", "HTTP/1.1 2x0 Odd\r\n\r\n", "", 0, true, 0, false, false, false},
      {"line past the cap", "HTTP/1.1 200 OK\r\n", longLine + "\r\n", 200, false, 0, false, true,
       false},
  };
  for (const Case& c : cases) {
    const std::string all = c.head + c.rest;
    std::vector<std::vector<std::string>> cuts = {{all}};
    // Inputs of 1000 bytes or more are read whole only. The long-line case has over 100,000 cut
    // points, and each would copy the full input.
    for (size_t at = 1; at < all.size() && all.size() < 1000; ++at) {
      cuts.push_back({all.substr(0, at), all.substr(at)});
    }
    std::vector<std::string> bytes;
    if (all.size() < 1000) {
      // Builds a string of one character for each byte, so every line end is also split between
      // its '\r' and '\n'.
      for (char ch : all) bytes.emplace_back(1, ch);
      cuts.push_back(bytes);
    }
    // The byte count is left out of the comparison for bad input by writing 0 on both sides.
    // TakeLine counts a line before it judges it, while Feed refuses an overlong line without
    // counting it, so the count would depend on the way the input failed.
    const std::string want = Summary(c.status, c.complete, c.interimBytes, c.coded, c.bad,
                                     c.mayBeInterim, c.bad ? 0 : c.head.size());
    for (const std::vector<std::string>& pieces : cuts) {
      // A fresh reader for each cut, since state left from the last one would hide or cause
      // differences.
      HttpHeadReader r;
      for (const std::string& piece : pieces) r.Feed(piece);
      const std::string got = Summary(r.status(), r.complete(), r.interimBytes(), r.coded(),
                                      r.bad(), r.MayBeInterim(), r.bad() ? 0 : r.bytes());
      // The first cut that reads differently is enough to tell.
      if (got != want) {
        // The number of pieces and the length of the first identify the cut: two pieces with a
        // first of 17 bytes means the input was split after byte 17.
        ADD_FAILURE() << c.name << ", " << pieces.size() << " pieces, the first "
                      << pieces.front().size() << " bytes long:\n got " << got << "\nwant " << want;
        break;
      }
    }
  }
}

// Lines as a header callback gets them: with redirects followed a final
// head is followed by the next response's, and after the last one only
// trailers come, which change nothing.
TEST(HttpHeadTest, HeaderLinesAcrossRedirectsAndTrailers) {
  using Line = HttpHeadReader::Line;
  // Each row holds a line, what TakeLine should call it, and the state expected right after it.
  // The 302 is complete until the next status line opens a new head, which also clears coded.
  struct Step {
    const char* line;
    Line kind;
    long status;
    bool complete;
    bool coded;
  } steps[] = {
      {"HTTP/1.1 100 Continue\r\n", Line::kStatus, 100, false, false},
      {"\r\n", Line::kInterimEnd, 100, false, false},
      {"HTTP/1.1 302 Found\r\n", Line::kStatus, 302, false, false},
      {"Content-Encoding: gzip\r\n", Line::kField, 302, false, true},
      {"\r\n", Line::kFinalEnd, 302, true, true},
      {"HTTP/1.1 200 OK\r\n", Line::kStatus, 200, false, false},
      {"Content-Length: 3\r\n", Line::kField, 200, false, false},
      {"\r\n", Line::kFinalEnd, 200, true, false},
      {"Content-Encoding: gzip\r\n", Line::kOther, 200, true, false},
      {"\r\n", Line::kOther, 200, true, false},
  };
  // One reader takes all the lines. A new one for each step would lose the finished head that
  // makes the last two lines trailers instead of errors.
  HttpHeadReader r;
  uint64_t bytes = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(r.TakeLine(s.line), s.kind);
    // Trailers add to the count too, because TakeLine adds the length before it looks at what the
    // line is.
    bytes += std::string_view(s.line).size();
    EXPECT_EQ(r.status(), s.status);
    EXPECT_EQ(r.complete(), s.complete);
    EXPECT_EQ(r.coded(), s.coded);
    EXPECT_EQ(r.bytes(), bytes);
  }
  // The text is that of the last status line; the trailers after it left it alone.
  EXPECT_EQ(r.statusText(), "200 OK");
}

}  // namespace
}  // namespace ploz
