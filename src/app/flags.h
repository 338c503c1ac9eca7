// A small command-line flag parser: flags with several names, string, bool
// and integer values, defaults written into bound fields, and the help-line
// layout of the help screens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace ploz {

enum class FlagKind { kString, kBool, kInteger };

using FlagValue = std::variant<std::string, bool, int64_t>;
// Where a flag writes its value; monostate for a flag nobody binds, whose
// value is read back from the set instead.
using FlagField = std::variant<std::monostate, std::string*, bool*, int64_t*>;

struct Flag {
  std::vector<std::string> names;
  std::string usage;
  FlagValue defaultValue;
  FlagValue value;
  FlagField field;
  bool hidden = false;  // accepted, but left off the help lines

  FlagKind kind() const { return static_cast<FlagKind>(defaultValue.index()); }
};

class FlagSet {
 public:
  void String(std::vector<std::string> names, std::string def, std::string usage,
              std::string* field = nullptr);
  void Bool(std::vector<std::string> names, bool def, std::string usage, bool* field = nullptr,
            bool hidden = false);
  void Integer(std::vector<std::string> names, int64_t def, std::string usage,
               int64_t* field = nullptr);

  // Gives every flag, and every bound field, its default again.
  void SetDefaults();

  // Reads flags up to the first argument that is not a flag or up to "--"
  // (which is dropped); what follows is left in Args().
  [[nodiscard]] std::optional<Error> Parse(const std::vector<std::string>& args);

  // Reads flags wherever they stand among the other arguments, up to "--";
  // the other arguments, in order, and everything after "--" go to Args().
  [[nodiscard]] std::optional<Error> ParseInterspersed(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return args_; }

  // The current value of a flag by any of its names; false, "" or 0 when no
  // flag of that name and kind exists.
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  int64_t GetInteger(std::string_view name) const;

  // One "names<TAB>help" line per visible flag, in registration order.
  std::vector<std::string> HelpLines() const;

  const std::vector<Flag>& flags() const { return flags_; }

 private:
  void Add(std::vector<std::string> names, FlagValue def, std::string usage, FlagField field,
           bool hidden);
  const Flag* Find(std::string_view name) const;
  Flag* Find(std::string_view name);
  // Reads the flag at args[i] and, when it takes one, its value; leaves i on
  // the last argument used.
  [[nodiscard]] std::optional<Error> ParseOne(const std::vector<std::string>& args, size_t& i);

  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// True for an argument the parsers treat as a flag (or as "--").
bool LooksLikeFlag(std::string_view arg);

// The help line of one flag: "--name value, -n value<TAB>usage (default: ...)".
std::string FlagHelpLine(const Flag& f);

// A text in double quotes with quotes, backslashes and control characters
// escaped.
std::string QuoteText(std::string_view text);

// Lays out tab-separated cells: in every run of consecutive lines that have a
// cell in a given column, that cell is padded with blanks to the widest one
// plus two. The text after a line's last tab is not padded.
std::string AlignColumns(std::string_view text);

}  // namespace ploz
