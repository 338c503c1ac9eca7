// Text from outside (a server's reply, a control line, a file) shown on a
// terminal or written to a log: control and escape bytes never reach the
// reader's terminal as such, so a hostile server cannot retitle the window,
// clear the screen or hide a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ploz {

inline constexpr size_t kLoggedLineBytes = 256;

// For raw protocol lines: "\n", "\t", "\r" and "\\" as such, other bytes
// outside 0x20..0x7e as "\xNN"; beyond max input bytes the rest is replaced
// by "...".
std::string EscapeForLog(std::string_view bytes, size_t max = kLoggedLineBytes);

// For one line shown where a reader looks for it byte by byte (a peer's
// line in a server's log): every byte outside 0x20..0x7e and the backslash
// as "\xNN", tabs too; beyond max input bytes the rest is replaced by "...".
std::string EscapeEveryByte(std::string_view bytes, size_t max);

// For readable outside text (an error message, a location, an address):
// well-formed UTF-8 stays as it is, so "São Paulo" reads as such; C0
// controls, DEL, the C1 controls U+0080..U+009F and bytes that are not
// well-formed UTF-8 are written as "\xNN" (one per byte). A backslash stays
// as it is: traces show JSON text, whose backslashes must read as sent.
// Control bytes listed in keep pass as they are (a log that keeps tabs).
std::string EscapeOutsideText(std::string_view text, std::string_view keep = "");

// Every byte sequence that is not well-formed UTF-8 replaced by U+FFFD, one
// replacement per maximal ill-formed subpart; well-formed input comes back
// unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace ploz
