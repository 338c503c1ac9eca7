/*
 * Builds the fleet page as one string from front to back: PageStart gives the head with kStyle
 * after the shared rules, then come the heading, the count line, a table or a sentence for an
 * empty fleet, and the closing notes. Cell writes each table cell with its column name in
 * data-label, which the narrow layout prints before the value once the header row is hidden. Cell
 * and PageStart insert what they get as it is, so text is escaped before it reaches them.
 */
#include "standin/pages/fleet_page.h"

#include "standin/pages/page_style.h"
#include "standin/pages/page_text.h"

namespace standin {
namespace {

// The media block has to stay last: its td.address rule is as specific as the one above it and
// wins only by order.
const char* kStyle =
    ".on{color:#1e6b22;font-weight:600}.off{color:#8a1c1c}\n"
    ".how{color:#555;font-size:.85rem}\n"
    "#fleet{width:100%}\n"
    // Only the agent's name is outside text that may be one long word; the
    // page's own words and figures wrap between words, and an address not
    // at all while the table has room.
    "#fleet td{overflow-wrap:normal}#fleet td.name{overflow-wrap:anywhere;min-width:8rem}\n"
    ".on,.off{white-space:nowrap}\n"
    "#fleet td.address{white-space:nowrap}\n"
    // A table of six columns does not fit a phone: each agent becomes a
    // block of labelled lines.
    "@media (max-width:48rem){#fleet thead{display:none}"
    "#fleet,#fleet tbody,#fleet tr,#fleet td{display:block}"
    "#fleet tr{border-bottom:2px solid #bbb;padding:.35rem 0}"
    "#fleet td{border:0;padding:.1rem .2rem}"
    "#fleet td::before{content:attr(data-label) \": \";font-weight:600}"
    "#fleet td.address{white-space:normal;overflow-wrap:anywhere}}\n";

// An empty cls leaves the class attribute out: "State" gives <td data-label="State">. The label
// repeats the column's heading by hand, so the two change together.
void Cell(std::string* out, const char* label, const std::string& html, const char* cls = "") {
  *out += std::string("<td") + (*cls ? std::string(" class=\"") + cls + "\"" : "") +
          " data-label=\"" + label + "\">" + html + "</td>";
}

}  // namespace

std::string RenderFleetPage(const std::string& account, const std::vector<FleetAgent>& agents) {
  size_t connected = 0;
  for (const FleetAgent& a : agents) connected += a.connected ? 1 : 0;
  std::string out = PageStart("Fleet of " + HtmlEscape(account), kStyle);
  out += "<h1>Fleet of " + HtmlEscape(account) + "</h1>\n";
  // The comma goes in as the figure's tail, so "3 agents," cannot break before it.
  out += "<p id=\"fleet-count\">" + Figure(std::to_string(agents.size()), "agents", ",") + " " +
         Figure(std::to_string(connected), "connected") + "</p>\n";
  if (agents.empty()) {
    out +=
        "<p>No agent of this account has logged in to the control server since the service "
        "started or stored a result.</p>\n";
  } else {
    out +=
        "<table id=\"fleet\">\n<thead><tr><th>Agent</th><th>State</th><th>Address</th>"
        "<th>Last seen</th><th>Schedule</th><th>Last result</th></tr></thead>\n<tbody>\n";
    for (const FleetAgent& a : agents) {
      out += "<tr>";
      // The name is used twice: as a path from AgentPath, escaped for the attribute, and escaped
      // on its own as the link's text.
      Cell(&out, "Agent",
           "<a href=\"" + HtmlEscape(AgentPath(a.machine)) + "\">" + HtmlEscape(a.machine) + "</a>",
           "name");
      Cell(&out, "State", StateHtml(a));
      Cell(&out, "Address", AddressHtml(a), "address");
      Cell(&out, "Last seen", LastSeenHtml(a));
      Cell(&out, "Schedule", ScheduleHtml(a));
      // last is read only after the test, as an agent may have no stored result.
      Cell(&out, "Last result",
           a.last ? "<a href=\"" + ResultPath(a.last->id) + "\">" + TimeFigure(a.last->created) +
                        "</a>: " + FiguresHtml(a.last->figures)
                  : std::string("none"));
      out += "</tr>\n";
    }
    out += "</tbody></table>\n";
  }
  out +=
      "<p class=\"note\">Speeds are in the service's megabit of 2^20 = 1,048,576 bits, as the "
      "client shows them; latencies are the medians of the result's samples. An agent's last "
      "time seen is kept from its last login or logout since the service started; before that, "
      "it is the time of its last result.</p>\n"
      "<p class=\"note\">The same as JSON: <a href=\"/speedtest/api/agents\">/speedtest/api/"
      "agents</a>.</p>\n</body></html>\n";
  return out;
}

}  // namespace standin
