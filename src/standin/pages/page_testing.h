// What the page tests share: reading a rendered page as a reader and a
// browser would.
#pragma once

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace standin {

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The part of the page from the SVG with this id to its end.
inline std::string Svg(const std::string& html, const std::string& id) {
  size_t from = html.find("<svg id=\"" + id + "\"");
  if (from == std::string::npos) return "";
  size_t to = html.find("</svg>", from);
  return html.substr(from, to - from);
}

// The x of every point drawn as a dot, in the order drawn.
inline std::vector<double> PointsAcross(const std::string& svg) {
  std::vector<double> xs;
  std::regex cx("<circle class=\"pt\" cx=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cx); it != std::sregex_iterator();
       ++it) {
    xs.push_back(std::stod((*it)[1].str()));
  }
  return xs;
}

// What a reader sees of a piece of the page: tags dropped, non-breaking
// spaces as spaces, a "|" where a table cell ends.
inline std::string TextOf(std::string html) {
  html = std::regex_replace(html, std::regex("</t[dh]>"), "|");
  html = std::regex_replace(html, std::regex("<[^>]*>"), "");
  return std::regex_replace(html, std::regex("&nbsp;"), " ");
}

// Every element name the page holds that is not one the pages write
// themselves: what outside text would add if it were not escaped.
inline std::vector<std::string> ForeignTags(const std::string& html) {
  static const std::set<std::string> ours = {
      "!DOCTYPE", "html",    "head",  "meta",  "title",      "style", "body", "h1",
      "h2",       "caption", "table", "tr",    "th",         "td",    "p",    "div",
      "section",  "figure",  "thead", "tbody", "figcaption", "svg",   "line", "text",
      "polyline", "circle",  "g",     "pre",   "a",          "span",  "path", "nav"};
  std::vector<std::string> out;
  std::regex tag("<(/?)([!A-Za-z][A-Za-z0-9]*)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator();
       ++it) {
    if (!ours.count((*it)[2].str())) out.push_back((*it)[2].str());
  }
  return out;
}

}  // namespace standin
