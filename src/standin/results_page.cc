#include "standin/results_page.h"

#include <map>
#include <vector>

namespace standin {
namespace {

// The value of a member as plain text, whatever its JSON type.
std::string Text(const nlohmann::json& doc, const char* name) {
  // find gives end() on a value that is not an object, so a document that is an array or a bare
  // number reads as one without members.
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Numbers, booleans, arrays and objects come out as JSON text, so a member 6 gives "6"; the
  // caller still has to escape the result.
  return it->dump();
}

std::string PhaseName(const std::string& letter) {
  if (letter == "p") return "idle (preparing)";
  if (letter == "d") return "download";
  if (letter == "u") return "upload";
  if (letter == "e") return "ending";
  return "other";
}

// Escapes both cells itself, so callers pass raw text; text escaped beforehand would show its
// entities on the page.
void Row(std::string* out, const std::string& label, const std::string& value) {
  *out += "<tr><th>" + HtmlEscape(label) + "</th><td>" + HtmlEscape(value) + "</td></tr>\n";
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RenderResultsPage(const StoredResult& r, const nlohmann::json& doc,
                              const std::string& selfUrl) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Speed test result " +
      HtmlEscape(r.id) + "</title></head><body>\n<h1>Speed test result</h1>\n<table>\n";
  Row(&out, "Stored", r.created);
  Row(&out, "Download (Mbit/s)", Text(doc, "best_speed_down"));
  Row(&out, "Upload (Mbit/s)", Text(doc, "best_speed_up"));
  Row(&out, "Idle latency (ms)", Text(doc, "ping"));
  Row(&out, "Highest latency (ms)", Text(doc, "ping_max"));
  Row(&out, "Download streams", Text(doc, "streams_down"));
  Row(&out, "Upload streams", Text(doc, "streams_up"));
  Row(&out, "Bytes down", Text(doc, "total_bytes_down"));
  Row(&out, "Bytes up", Text(doc, "total_bytes_up"));
  Row(&out, "User agent",
      doc.contains("info") && doc["info"].is_object() ? Text(doc["info"], "userAgent") : "");
  Row(&out, "Comment", r.annotation);
  out += "</table>\n";

  // Latency under load: the samples grouped by the phase they were taken in.
  out += "<h2>Latency under load</h2>\n";
  auto pings = doc.find("link_stress");
  auto phases = doc.find("link_stress_doing");
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> byPhase;
  if (pings != doc.end() && pings->is_array()) {
    for (size_t i = 0; i < pings->size(); ++i) {
      std::string letter;
      if (phases != doc.end() && phases->is_array() && i < phases->size() &&
          (*phases)[i].is_string()) {
        letter = (*phases)[i].get<std::string>();
      }
      std::string name = PhaseName(letter);
      if (!byPhase.count(name)) order.push_back(name);
      byPhase[name].push_back((*pings)[i].dump());
    }
  }
  if (order.empty()) {
    out += "<p>No samples.</p>\n";
  } else {
    out += "<table>\n";
    for (const auto& name : order) {
      std::string joined;
      for (const auto& v : byPhase[name]) joined += (joined.empty() ? "" : ", ") + v;
      Row(&out, name + " (ms)", joined);
    }
    out += "</table>\n";
  }

  out += "<h2>Test log</h2>\n<pre>\n";
  auto log = doc.find("log");
  if (log != doc.end() && log->is_array()) {
    for (const auto& e : *log)
      out += HtmlEscape(e.is_string() ? e.get<std::string>() : e.dump()) + "\n";
  }
  out += "</pre>\n<p><a href=\"" + HtmlEscape(selfUrl) +
         ".json\">Result document (JSON)</a> | <a href=\"" + HtmlEscape(selfUrl) +
         "/envelope\">Envelope as posted</a></p>\n</body></html>\n";
  return out;
}

}  // namespace standin
