/*
 * Cuts an HTTP/1.x response into head lines and runs them through a small state machine. Feed
 * splits raw bytes at line feeds, keeps an unfinished line in partial_ and hands whole ones to
 * TakeLine, which also takes ready lines directly. A status line leads to kInHead; the blank line
 * after it leads back to kStart for an interim head or on to kDone for a final one. Nothing leads
 * out of kBad.
 */
#include "api/http_head.h"

#include <strings.h>

#include <utility>

namespace ploz {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool Blank(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

// Whether text, the start of a status line, could still turn out to open
// an interim head: "HTTP/1.x 1dd" with dd not "01".
bool CouldOpenInterim(std::string_view text) {
  // A 'd' matches any digit and other characters match themselves. "HTTP/1.1 1" fits as far as it
  // goes, while "HTTP/1.1 2" fails at index 9.
  static constexpr std::string_view kShape = "HTTP/d.d 1dd";
  for (size_t i = 0; i < kShape.size() && i < text.size(); ++i) {
    const char want = kShape[i];
    const char c = text[i];
    if (want == 'd' ? (c < '0' || c > '9') : c != want) return false;
  }
  return text.size() < kShape.size() || text.substr(9, 3) != "101";
}

}  // namespace

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  size_t sp = line.find(' ');
  // Without a blank, as in "HTTP/1.1", the text stays empty and the status 0.
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  StatusLine out;
  out.text = std::string(rest);
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') {
      out.status = 0;
      break;
    }
    out.status = out.status * 10 + (c - '0');
  }
  return out;
}

HttpHeadReader::Line HttpHeadReader::TakeLine(std::string_view line) {
  if (state_ == State::kBad) return Line::kOther;
  bytes_ += line.size();
  if (state_ != State::kInHead) {
    if (std::optional<StatusLine> sl = ParseStatusLine(line)) {
      status_ = sl->status;
      statusText_ = std::move(sl->text);
      // Each head starts uncoded, so a coding named by a redirect does not stick to the response
      // after it.
      coded_ = false;
      state_ = State::kInHead;
      return Line::kStatus;
    }
    // Before the first head a line must be a status line; after the final
    // one, anything else is a trailer.
    if (state_ == State::kStart) state_ = State::kBad;
    return Line::kOther;
  }
  if (Blank(line)) {
    if (interim()) {
      state_ = State::kStart;
      // This is a running total: interim heads of 25 and 33 bytes leave 58 here.
      interimBytes_ = bytes_;
      return Line::kInterimEnd;
    }
    state_ = State::kDone;
    return Line::kFinalEnd;
  }
  // A line that starts with a blank continues the field before it.
  if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
    const std::string_view name = line.substr(0, line.find(':'));
    if (IEquals(name, "Transfer-Encoding") || IEquals(name, "Content-Encoding")) coded_ = true;
  }
  return Line::kField;
}

void HttpHeadReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && state_ != State::kDone && state_ != State::kBad) {
    const size_t lf = bytes.find('\n');
    const size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    // Checked before appending, so partial_ stays within the cap however the bytes are split. The
    // line end counts too.
    if (partial_.size() + take > kMaxHeadLine) {
      state_ = State::kBad;
      partial_.clear();
      return;
    }
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      TakeLine(bytes.substr(0, take));
    } else {
      partial_.append(bytes.substr(0, take));
      TakeLine(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(take);
  }
}

bool HttpHeadReader::MayBeInterim() const {
  if (state_ == State::kInHead) return interim();
  // An empty partial_ fits the shape, so a reader that has seen nothing answers true.
  return state_ == State::kStart && CouldOpenInterim(partial_);
}

}  // namespace ploz
