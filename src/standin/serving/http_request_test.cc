/*
 * Checks the request parser through its public functions, with no sockets involved. Tables of
 * inputs and expected results cover refused heads and the cutting of form members, while the
 * chunked body tests feed one decoder whole, byte by byte, or with part of the data only reported
 * to it. Error texts are compared word for word, so rewording a message in the parser means
 * changing it here too.
 */
#include "standin/serving/http_request.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(HttpRequestTest, ParsesAHead) {
  RequestHead h;
  // The blanks around "Chunked" and its capital check that the value is trimmed and compared
  // without regard to case.
  ASSERT_EQ(ParseRequestHead("POST /front/upload.cgi?key=ab%2Bc&x HTTP/1.1\r\n"
                             "Host: 127.0.0.2\r\nTransfer-Encoding:  Chunked \r\n"
                             "Expect: 100-continue\r\nConnection: close\r\n",
                             &h),
            std::nullopt);
  EXPECT_EQ(h.method, "POST");
  // The path loses the query, and the query stays encoded until QueryValue decodes it.
  EXPECT_EQ(h.path, "/front/upload.cgi");
  EXPECT_EQ(h.query, "key=ab%2Bc&x");
  EXPECT_TRUE(h.chunked);
  EXPECT_TRUE(h.expectContinue);
  EXPECT_FALSE(h.keepAlive);
  EXPECT_EQ(QueryValue(h.query, "key"), "ab+c");
  EXPECT_EQ(QueryValue(h.query, "x"), "");
  EXPECT_EQ(QueryValue(h.query, "missing"), "");

  // Reuses h on purpose or not, the result must not carry over chunked or expectContinue, as a
  // parsed head replaces the whole struct. The lines end in a bare "\n", and HTTP/1.0 without a
  // Connection header does not keep the connection.
  ASSERT_EQ(ParseRequestHead("GET /front/0k HTTP/1.0\nContent-Length: 0\n", &h), std::nullopt);
  EXPECT_FALSE(h.keepAlive);
  EXPECT_TRUE(h.hasLength);
}

TEST(HttpRequestTest, RefusesMalformedHeads) {
  struct Case {
    std::string head;
    std::string error;
  } cases[] = {
      {"", "empty request"},
      {"GET /\r\n", "malformed request line"},
      {"GET  / HTTP/1.1\r\n", "malformed request line"},
      {"GET / HTTP/1.1 x\r\n", "malformed request line"},
      {"G(T / HTTP/1.1\r\n", "malformed method"},
      {"GET front HTTP/1.1\r\n", "malformed target"},
      {"GET / HTTP/2\r\n", "unsupported HTTP version"},
      {"GET / HTTP/1.1\r\nbad header\r\n", "malformed header line"},
      {"GET / HTTP/1.1\r\n: empty name\r\n", "malformed header line"},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n", "malformed header name"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n", "malformed Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n", "malformed Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n",
       "conflicting Content-Length"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", "unsupported Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nExpect: something\r\n", "unsupported Expect"},
  };
  for (const auto& c : cases) {
    RequestHead h;
    std::optional<ploz::Error> e = ParseRequestHead(c.head, &h);
    // Asserted rather than expected, because the next line reads the error.
    ASSERT_TRUE(e.has_value()) << c.head;
    EXPECT_EQ(e->message(), c.error) << c.head;
  }
}

TEST(HttpRequestTest, FormDecode) {
  EXPECT_EQ(FormDecode("a+b%20c%41"), "a b cA");
  EXPECT_EQ(FormDecode("100%"), "100%");
  // "%4" has one digit too few and "%zz" no hex digits, so both stay as they are.
  EXPECT_EQ(FormDecode("%zz%4"), "%zz%4");
}

// The same body fed whole and byte by byte counts the same and leaves the
// bytes of the next request alone.
// One splitter serves the query lookup, the form bodies and the masking of
// logged members: how it cuts empty and '='-less members matters to each.
TEST(HttpRequestTest, FormMembers) {
  using Members = std::vector<std::string_view>;
  using Form = std::map<std::string, std::string>;
  struct Case {
    std::string_view text;
    Members members;
    Form form;
  } cases[] = {
      {"", {""}, {}},
      {"a=1", {"a=1"}, {{"a", "1"}}},
      {"a=1&b", {"a=1", "b"}, {{"a", "1"}, {"b", ""}}},
      {"a=1&", {"a=1", ""}, {{"a", "1"}}},
      {"a=1&&", {"a=1", "", ""}, {{"a", "1"}, {"", ""}}},
      {"&a=", {"", "a="}, {{"", ""}, {"a", ""}}},
      {"a=1&a=2", {"a=1", "a=2"}, {{"a", "1"}}},
      {"a=b=c&%41+x=%3d", {"a=b=c", "%41+x=%3d"}, {{"a", "b=c"}, {"A x", "="}}},
  };
  for (const Case& c : cases) {
    // FormMembers keeps the empty members that ParseForm partly drops: "a=1&" has two members but
    // only one form entry.
    EXPECT_EQ(FormMembers(c.text), c.members) << c.text;
    EXPECT_EQ(ParseForm(c.text), c.form) << c.text;
  }
  struct Split {
    std::string_view member, name;
    // nullopt and "" differ here: "a" has no '=', while "a=" has an empty value.
    std::optional<std::string_view> value;
  } splits[] = {{"a=1", "a", "1"}, {"a", "a", std::nullopt}, {"a=", "a", ""},
                {"=1", "", "1"},   {"a=b=c", "a", "b=c"},    {"", "", std::nullopt}};
  for (const Split& c : splits) {
    FormMember m = SplitMember(c.member);
    EXPECT_EQ(m.name, c.name) << c.member;
    EXPECT_EQ(m.value, c.value) << c.member;
  }
  // The first member of a name answers, decoded; a bare name has "".
  EXPECT_EQ(QueryValue("k=1&k=2", "k"), "1");
  // The bare first "k" answers with "", and the search does not go on to "k=2".
  EXPECT_EQ(QueryValue("k&k=2", "k"), "");
  EXPECT_EQ(QueryValue("%6b=%41", "k"), "A");
}

TEST(HttpRequestTest, ChunkedBodyInAnyPieces) {
  const std::string body =
      "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string next = "GET /";
  ChunkedBody whole;
  // Feed stops right after the empty trailer line and leaves "GET /" unconsumed.
  EXPECT_EQ(whole.Feed((body + next).data(), body.size() + next.size()), body.size());
  EXPECT_TRUE(whole.done());
  // 5 bytes of "hello" and 0x1a = 26 letters; sizes, extension and trailer do not count.
  EXPECT_EQ(whole.dataBytes(), 31u);

  ChunkedBody bytes;
  // Each one-byte call must take its byte, which shows that a line cut anywhere is kept between
  // calls.
  for (char c : body) ASSERT_EQ(bytes.Feed(&c, 1), 1u);
  EXPECT_TRUE(bytes.done());
  EXPECT_EQ(bytes.dataBytes(), 31u);
}

TEST(HttpRequestTest, ChunkedBodySkipsDataDroppedElsewhere) {
  ChunkedBody b;
  std::string head = "100000\r\n";
  EXPECT_EQ(b.Feed(head.data(), head.size()), head.size());
  EXPECT_EQ(b.pendingData(), 0x100000u);
  // All but three of the 1048576 bytes are reported here; "abc" then completes the chunk through
  // Feed, and both ways add to the same count.
  b.Skip(0x100000 - 3);
  std::string rest = "abc\r\n0\r\n\r\n";
  EXPECT_EQ(b.Feed(rest.data(), rest.size()), rest.size());
  EXPECT_TRUE(b.done());
  EXPECT_EQ(b.dataBytes(), 0x100000u);
}

TEST(HttpRequestTest, ChunkedBodyFailures) {
  // In order: no hex digits, data longer than its chunk, an empty size, a size of 17 digits where
  // 15 are allowed, and a line that passes the limit of 4096 bytes without ending.
  for (std::string bad : std::vector<std::string>{
           "zz\r\n", "5\r\nhelloXX\r\n", "\r\n", "1234567890abcdef0\r\n", std::string(5000, '1')}) {
    ChunkedBody b;
    b.Feed(bad.data(), bad.size());
    EXPECT_TRUE(b.failed()) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace standin
