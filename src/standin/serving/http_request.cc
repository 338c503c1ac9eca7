/*
 * Turns the raw bytes of a request into fields. ParseRequestHead cuts the head into lines, checks
 * the request line, then reads the headers that decide how the body is framed and whether the
 * connection stays open. The form functions build on one another: FormMembers cuts at '&',
 * SplitMember at '=', and decoding comes last, so an escaped '&' or '=' does not act as a
 * separator. ChunkedBody is a state machine that keeps its place between calls: Feed collects line
 * bytes and counts data, EndLine acts on a finished line, and Skip accounts for data the caller
 * took elsewhere.
 */
#include "standin/serving/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace standin {
namespace {

constexpr size_t kMaxChunkLine = 4096;

bool IsTokenChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which bytes from 0x80 up
  // are where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseDecimal(std::string_view s, uint64_t* out) {
  // Nineteen nines still fit in 64 bits, while twenty digits could wrap. *out is written only on
  // success.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, which is 'A'. The result is not decoded again: "%2541"
      // becomes "%41".
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The views point into text, which must outlive them. There is at least one member, even for an
// empty text.
std::vector<std::string_view> FormMembers(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, amp - start));
    start = amp + 1;
  }
}

FormMember SplitMember(std::string_view member) {
  size_t eq = member.find('=');
  if (eq == std::string_view::npos) return {member, std::nullopt};
  return {member.substr(0, eq), member.substr(eq + 1)};
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::vector<std::string_view> members = FormMembers(body);
  // back() needs no check for an empty vector, as FormMembers returns at least one member. Only
  // one empty member goes: "a=1&&" keeps the other under the name "".
  if (members.back().empty()) members.pop_back();
  std::map<std::string, std::string> out;
  for (std::string_view m : members) {
    FormMember f = SplitMember(m);
    // emplace keeps the first value of a name.
    out.emplace(FormDecode(f.name), f.value ? FormDecode(*f.value) : "");
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  for (std::string_view m : FormMembers(query)) {
    FormMember f = SplitMember(m);
    // The name is decoded before it is compared, so "%6b=1" answers for "k".
    if (FormDecode(f.name) == name) return f.value ? FormDecode(*f.value) : "";
  }
  return "";
}

// Works on a local head and moves it to *out at the end: a refused request leaves *out as it was,
// an accepted one replaces every field.
std::optional<ploz::Error> ParseRequestHead(std::string_view head, RequestHead* out) {
  RequestHead r;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    // The last line may lack its newline.
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  if (lines.empty()) return ploz::Error("empty request");

  std::string_view rl = lines[0];
  size_t sp1 = rl.find(' ');
  // Without a first blank, sp2 becomes npos too, so the one test below refuses both too few and
  // too many blanks.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) {
    return ploz::Error("malformed request line");
  }
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return ploz::Error("malformed method");
  }
  if (target.empty() || target[0] != '/') return ploz::Error("malformed target");
  for (char c : target) {
    // Compared as unsigned, so bytes from 0x80 up pass and only controls, blanks and DEL are
    // refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return ploz::Error("malformed target");
  }
  if (version == "HTTP/1.1") {
    r.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    r.minorVersion = 0;
    r.keepAlive = false;
  } else {
    return ploz::Error("unsupported HTTP version");
  }
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return ploz::Error("malformed header line");
    std::string_view name = line.substr(0, colon);
    // A blank is no token character, so this also refuses "Name : v" and a continuation line that
    // starts with a blank and holds a colon.
    if (!std::all_of(name.begin(), name.end(), IsTokenChar))
      return ploz::Error("malformed header name");
    std::string_view value = Trim(line.substr(colon + 1));
    std::string lname = Lower(name);
    if (lname == "content-length") {
      uint64_t n = 0;
      if (!ParseDecimal(value, &n)) return ploz::Error("malformed Content-Length");
      // Two different lengths could make us and a proxy see different bodies.
      if (r.hasLength && n != r.contentLength) return ploz::Error("conflicting Content-Length");
      r.hasLength = true;
      r.contentLength = n;
    } else if (lname == "transfer-encoding") {
      // Only a single "chunked" is accepted, in any case: a list such as "gzip, chunked" or a
      // second header is refused.
      if (Lower(value) != "chunked" || r.chunked)
        return ploz::Error("unsupported Transfer-Encoding");
      r.chunked = true;
    } else if (lname == "connection") {
      std::string v = Lower(value);
      if (v.find("close") != std::string::npos) r.keepAlive = false;
      if (v.find("keep-alive") != std::string::npos && r.minorVersion == 0) r.keepAlive = true;
    } else if (lname == "expect") {
      if (Lower(value) != "100-continue") return ploz::Error("unsupported Expect");
      r.expectContinue = true;
    }
    r.headers.emplace_back(std::string(name), std::string(value));
  }
  // Checked after the loop because the two headers may come in either order.
  if (r.chunked && r.hasLength) return ploz::Error("both Content-Length and Transfer-Encoding");
  if (r.chunked && r.minorVersion == 0) return ploz::Error("chunked body in HTTP/1.0");
  *out = std::move(r);
  return std::nullopt;
}

// Clamped to what the current chunk still lacks, so a call outside chunk data changes nothing. The
// last byte moves the state on just as in Feed, which then expects the line end after the data.
void ChunkedBody::Skip(uint64_t n) {
  n = std::min(n, pendingData());
  left_ -= n;
  data_ += n;
  if (state_ == State::kData && left_ == 0) state_ = State::kDataEnd;
}

// Returns false on a line that breaks the framing, which Feed turns into kFailed. The states run
// kSize, kData, kDataEnd and back to kSize, until a size of 0 leads to kTrailer and kDone.
bool ChunkedBody::EndLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (state_) {
    case State::kSize: {
      std::string_view size = line.substr(0, line.find(';'));
      size = Trim(size);
      // Fifteen hex digits are 60 bits, so v cannot overflow. "1a;ext=1" is cut to "1a" above and
      // gives 1 * 16 + 10 = 26.
      if (size.empty() || size.size() > 15) return false;
      uint64_t v = 0;
      for (char c : size) {
        int h = HexValue(c);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint64_t>(h);
      }
      left_ = v;
      state_ = v == 0 ? State::kTrailer : State::kData;
      return true;
    }
    case State::kDataEnd:
      if (!line.empty()) return false;
      state_ = State::kSize;
      return true;
    case State::kTrailer:
      // Trailer lines with content are dropped; the empty one ends the body.
      if (line.empty()) state_ = State::kDone;
      return true;
    default:
      return false;
  }
}

size_t ChunkedBody::Feed(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && state_ != State::kDone && state_ != State::kFailed) {
    if (state_ == State::kData) {
      // left_ is above 0 in kData, since a chunk of size 0 goes to the trailer instead, so each
      // pass consumes something.
      uint64_t take = std::min<uint64_t>(left_, n - i);
      i += take;
      left_ -= take;
      data_ += take;
      if (left_ == 0) state_ = State::kDataEnd;
      continue;
    }
    const char* nl = static_cast<const char*>(memchr(p + i, '\n', n - i));
    size_t end = nl ? static_cast<size_t>(nl - p) : n;
    // Checked before the append, so line_ stays within the limit even when a line without a
    // newline arrives in many small pieces.
    if (line_.size() + (end - i) > kMaxChunkLine) {
      state_ = State::kFailed;
      break;
    }
    line_.append(p + i, end - i);
    i = end;
    // The line is incomplete: line_ keeps its start for the next call.
    if (!nl) break;
    ++i;
    if (!EndLine()) state_ = State::kFailed;
    line_.clear();
  }
  return i;
}

}  // namespace standin
