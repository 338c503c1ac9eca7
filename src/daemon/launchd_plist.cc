/*
 * Builds the text of a launchd property list by string concatenation, and the path that goes with
 * a label. Both results are plain strings; nothing is written to disk here. The label and the
 * arguments are escaped as they go in, while the keys and the four boolean settings are fixed
 * text.
 */
#include "daemon/launchd_plist.h"

#include "base/markup_escape.h"

namespace ploz {

std::string LaunchdPlistPath(std::string_view label) {
  return "/Library/LaunchDaemons/" + std::string(label) + ".plist";
}

std::string XmlEscape(std::string_view text) {
  return MarkupEscape(text);
}

std::string LaunchdPlist(std::string_view label, const std::vector<std::string>& programArguments) {
  std::string t =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\"\n"
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\" >\n"
      "<plist version='1.0'>\n"
      "  <dict>\n";
  t += "    <key>Label</key>\n    <string>" + XmlEscape(label) + "</string>\n";
  t += "    <key>ProgramArguments</key>\n    <array>\n";
  // One string element per argument, in vector order; an empty vector gives an empty array.
  for (const std::string& a : programArguments) {
    t += "      <string>" + XmlEscape(a) + "</string>\n";
  }
  t += "    </array>\n";
  t += "    <key>SessionCreate</key>\n    <false/>\n";
  t += "    <key>KeepAlive</key>\n    <true/>\n";
  t += "    <key>RunAtLoad</key>\n    <false/>\n";
  t += "    <key>Disabled</key>\n    <false/>\n";
  t += "  </dict>\n</plist>\n";
  return t;
}

}  // namespace ploz
