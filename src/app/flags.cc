#include "app/flags.h"

#include <algorithm>
#include <cstdio>

#include "base/number_text.h"

namespace ploz {

namespace {

// Only these exact spellings count, so "yes", "tRUE" and the empty text give nullopt, which
// ParseOne reports as an invalid value.
std::optional<bool> ParseBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The alternative held by v must match the type of the bound pointer, or std::get throws. String,
// Bool and Integer pair them at registration, and ParseOne picks the value type by kind(). The
// field is written through a raw pointer, so it must outlive every parse and reset.
void Store(Flag& f, FlagValue v) {
  f.value = std::move(v);
  if (auto* s = std::get_if<std::string*>(&f.field)) {
    **s = std::get<std::string>(f.value);
  } else if (auto* b = std::get_if<bool*>(&f.field)) {
    **b = std::get<bool>(f.value);
  } else if (auto* n = std::get_if<int64_t*>(&f.field)) {
    **n = std::get<int64_t>(f.value);
  }
}

// Size of a UTF-8 text in characters, as a terminal shows it.
size_t DisplayWidth(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "ü", two bytes long,
  // counts as 1.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Empty parts are kept and the result has at least one part: "a\t" gives "a" and "", and empty
// text gives one empty part. The parts are views into s, which must stay alive.
std::vector<std::string_view> SplitKeep(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running i up to s.size() itself closes the last part, which has no separator after it.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Cells of every line; the last cell of a line is the unterminated rest.
using Grid = std::vector<std::vector<std::string_view>>;

// Sizes one column for lines begin to end, then recurses into each run for the next column. With
// the rows a|b|c, aaa|b and x|bbbb|c, column 0 is one run of width 3 + 2 = 5. In column 1 the
// middle row has only its unpadded rest, so rows one and three form separate runs of widths 3 and
// 6.
void WidenColumn(const Grid& grid, std::vector<std::vector<size_t>>& widths, size_t begin,
                 size_t end, size_t column) {
  size_t line = begin;
  while (line < end) {
    if (grid[line].size() <= column + 1) {
      ++line;
      continue;
    }
    size_t runEnd = line;
    size_t width = 0;
    while (runEnd < end && grid[runEnd].size() > column + 1) {
      width = std::max(width, DisplayWidth(grid[runEnd][column]));
      ++runEnd;
    }
    for (size_t l = line; l < runEnd; ++l) widths[l][column] = width + 2;
    WidenColumn(grid, widths, line, runEnd, column + 1);
    line = runEnd;
  }
}

}  // namespace

void FlagSet::Add(std::vector<std::string> names, FlagValue def, std::string usage, FlagField field,
                  bool hidden) {
  Flag f;
  f.names = std::move(names);
  f.usage = std::move(usage);
  // Copied here because the next line moves def away. The bound field is not touched until
  // SetDefaults or a parse stores into it.
  f.value = def;
  f.defaultValue = std::move(def);
  f.field = field;
  f.hidden = hidden;
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::vector<std::string> names, std::string def, std::string usage,
                     std::string* field) {
  Add(std::move(names), FlagValue(std::move(def)), std::move(usage),
      field ? FlagField(field) : FlagField(), false);
}

void FlagSet::Bool(std::vector<std::string> names, bool def, std::string usage, bool* field,
                   bool hidden) {
  Add(std::move(names), FlagValue(def), std::move(usage), field ? FlagField(field) : FlagField(),
      hidden);
}

void FlagSet::Integer(std::vector<std::string> names, int64_t def, std::string usage,
                      int64_t* field) {
  Add(std::move(names), FlagValue(def), std::move(usage), field ? FlagField(field) : FlagField(),
      false);
}

void FlagSet::SetDefaults() {
  for (Flag& f : flags_) Store(f, f.defaultValue);
  args_.clear();
}

// The first match in registration order wins, so a later flag reusing a name is not reachable by
// it. The pointer goes stale when another flag is added, since flags_ may reallocate.
const Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return &f;
  }
  return nullptr;
}

Flag* FlagSet::Find(std::string_view name) {
  return const_cast<Flag*>(std::as_const(*this).Find(name));
}

// A lone "-" and the empty argument are ordinary arguments. The minimum of two characters also
// lets ParseOne read arg[1].
bool LooksLikeFlag(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-';
}

std::optional<Error> FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  std::string_view name(arg);
  // One or two dashes mean the same; a third dash, or a missing name as in "-=8", is rejected
  // next.
  name.remove_prefix(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error("bad flag syntax: " + arg);
  }
  std::optional<std::string_view> inlineValue;
  // Only the first '=' splits, so "--comment=a=b" yields the value "a=b". An engaged but empty
  // inlineValue, from "--up=", differs from having no '=' at all.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    inlineValue = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = Find(name);
  if (!f) return Error("flag provided but not defined: -" + std::string(name));

  // A bool never takes the following argument: in "-d false" the "false" is left for the caller's
  // loop.
  if (f->kind() == FlagKind::kBool) {
    if (!inlineValue) {
      Store(*f, true);
      return std::nullopt;
    }
    std::optional<bool> b = ParseBoolText(*inlineValue);
    if (!b) {
      return Error("invalid boolean value " + QuoteText(*inlineValue) + " for -" +
                   std::string(name));
    }
    Store(*f, *b);
    return std::nullopt;
  }

  std::string value;
  if (inlineValue) {
    value = std::string(*inlineValue);
  } else if (i + 1 < args.size()) {
    // The next argument is taken whatever it looks like, so "-up -5" stores "-5". Advancing i
    // keeps the caller's loop from reading it again.
    value = args[++i];
  } else {
    return Error("flag needs an argument: -" + std::string(name));
  }
  if (f->kind() == FlagKind::kInteger) {
    std::optional<int64_t> n = ParseIntegerText(value);
    if (!n) {
      return Error("invalid value " + QuoteText(value) + " for flag -" + std::string(name) +
                   ": not a decimal integer");
    }
    Store(*f, *n);
  } else {
    Store(*f, std::move(value));
  }
  return std::nullopt;
}

std::optional<Error> FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    // Tested before LooksLikeFlag, which is also true for "--".
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (!LooksLikeFlag(args[i])) break;
    // Flags stored before the failing one keep their new values.
    if (auto err = ParseOne(args, i)) return err;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

std::optional<Error> FlagSet::ParseInterspersed(const std::vector<std::string>& args) {
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!LooksLikeFlag(args[i])) {
      args_.push_back(args[i]);
      continue;
    }
    if (auto err = ParseOne(args, i)) return err;
  }
  return std::nullopt;
}

// The getters compare the kind before std::get, which would throw on another alternative.
bool FlagSet::GetBool(std::string_view name) const {
  const Flag* f = Find(name);
  return f && f->kind() == FlagKind::kBool && std::get<bool>(f->value);
}

std::string FlagSet::GetString(std::string_view name) const {
  const Flag* f = Find(name);
  return f && f->kind() == FlagKind::kString ? std::get<std::string>(f->value) : std::string();
}

int64_t FlagSet::GetInteger(std::string_view name) const {
  const Flag* f = Find(name);
  return f && f->kind() == FlagKind::kInteger ? std::get<int64_t>(f->value) : 0;
}

std::vector<std::string> FlagSet::HelpLines() const {
  std::vector<std::string> lines;
  for (const Flag& f : flags_) {
    if (!f.hidden) lines.push_back(FlagHelpLine(f));
  }
  return lines;
}

std::string FlagHelpLine(const Flag& f) {
  std::string line;
  for (const std::string& name : f.names) {
    if (!line.empty()) line += ", ";
    line += (name.size() == 1 ? "-" : "--") + name;
    if (f.kind() != FlagKind::kBool) line += " value";
  }
  line += "\t" + f.usage;
  if (f.kind() == FlagKind::kString) {
    const std::string& def = std::get<std::string>(f.defaultValue);
    // An empty string default is left out, while an integer default is shown even when 0. Bools
    // show none.
    if (!def.empty()) line += " (default: " + QuoteText(def) + ")";
  } else if (f.kind() == FlagKind::kInteger) {
    line += " (default: " + std::to_string(std::get<int64_t>(f.defaultValue)) + ")";
  }
  return line;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Comparing as unsigned lets bytes from 0x80 up, the parts of UTF-8 characters, pass
        // unescaped. The buffer fits a backslash, 'x', two digits and the terminator.
        if (u < 0x20 || u == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string AlignColumns(std::string_view text) {
  std::vector<std::string_view> lines = SplitKeep(text, '\n');
  Grid grid;
  grid.reserve(lines.size());
  for (std::string_view line : lines) grid.push_back(SplitKeep(line, '\t'));
  std::vector<std::vector<size_t>> widths(grid.size());
  for (size_t l = 0; l < grid.size(); ++l) widths[l].assign(grid[l].size(), 0);
  WidenColumn(grid, widths, 0, grid.size(), 0);

  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (size_t l = 0; l < grid.size(); ++l) {
    if (l > 0) out += '\n';
    const auto& cells = grid[l];
    for (size_t c = 0; c + 1 < cells.size(); ++c) {
      out += cells[c];
      // Cannot wrap below zero, because the width is the maximum over a run that includes this
      // cell, plus two.
      out.append(widths[l][c] - DisplayWidth(cells[c]), ' ');
    }
    out += cells.back();
  }
  return out;
}

}  // namespace ploz
