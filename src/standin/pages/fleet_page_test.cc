/*
 * Renders the page from hand-made agents and checks the text a reader would see, cell by cell, and
 * the raw markup of the links. Fleet supplies the agents, CellOf finds a cell by agent and column,
 * and TextOf strips its tags. kEvil is a machine name in one test and the account name in the
 * other, where ForeignTags and Count tell whether it stayed text.
 */
#include "standin/pages/fleet_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/pages/page_testing.h"
#include "standin/pages/page_text.h"

namespace standin {
namespace {

// Holds whole tags as well as both quotes and an ampersand, so it tries element text and attribute
// values alike.
const std::string kEvil = "<script>alert(1)</script><img src=x onerror=alert(2)>\"'&";

// The figures keep their defaults; a caller sets those its case needs.
StoredResult Result(const std::string& id, const std::string& created) {
  StoredResult r;
  r.id = id;
  r.created = created;
  return r;
}

// The text of the cell with this label in the row of the agent whose link
// text is machine (escaped).
std::string CellOf(const std::string& html, const std::string& machine, const std::string& label) {
  // The closing </a></td> ties the match to the name cell: the link in the last result is followed
  // by a colon instead.
  size_t row = html.find(">" + machine + "</a></td>");
  if (row == std::string::npos) return "no row " + machine;
  const std::string marker = " data-label=\"" + label + "\">";
  size_t from = html.find(marker, row);
  // The search may run on into a later row, so a hit past this row's end counts as missing.
  if (from == std::string::npos || from > html.find("</tr>", row)) return "no cell " + label;
  from += marker.size();
  // The cut stops before </td>, which TextOf would otherwise turn into a "|".
  return TextOf(html.substr(from, html.find("</td>", from) - from));
}

std::vector<FleetAgent> Fleet() {
  FleetAgent on;
  on.account = "alice";
  on.machine = "lab-1";
  on.connected = true;
  on.address = "2001:db8::1";
  on.connectedSince = "2027-01-02T20:00:00Z";
  on.lastSeen = "2027-01-02T21:00:00Z";
  // Expected as "now, connected since" with the time of connectedSince, 20:00, and not that of
  // lastSeen, 21:00.
  on.seenBy = SeenBy::kConnected;
  on.last = Result("ab12", "2027-01-02T20:30:00Z");
  // 10485760 / 1048576 is the expected 10.00 Mbit/s down and 2621440 / 1048576 the 2.50 up; 12.5,
  // 40 and 30 are the latencies idle, under download and under upload.
  on.last->figures = {10485760, 2621440, 12.5, 40, 30, 1, 1};
  // 3600 seconds should read "every 1 h" and 0.25 "slip 25%".
  on.schedule = ScheduleView{3600, 0.25, false, "2027-01-02T21:10:00Z", 4, 1};

  FleetAgent left;
  left.account = "alice";
  left.machine = kEvil;
  left.address = "198.18.0.2";
  left.lastSeen = "2027-01-02T19:00:00Z";
  left.seenBy = SeenBy::kLedger;
  // The true here is what should add "(all agents)" to the schedule's text.
  left.schedule = ScheduleView{900, 1, true, "", 0, 3};

  // Only a stored result, and one that measured no upload and no latency.
  FleetAgent stored;
  stored.account = "alice";
  stored.machine = "old";
  stored.address = "198.18.0.3";
  stored.lastSeen = "2026-12-30T08:00:00Z";
  stored.seenBy = SeenBy::kLastResult;
  stored.last = Result("cd34", "2026-12-30T08:00:00Z");
  stored.last->figures.downloadBps = 0;
  return {on, left, stored};
}

TEST(FleetPageTest, EveryAgentWithItsStateAddressLastSeenScheduleAndResult) {
  const std::string html = RenderFleetPage("alice", Fleet());
  const size_t count = html.find("<p id=\"fleet-count\">");
  // Must stop the test here: substr throws when its start is npos.
  ASSERT_NE(count, std::string::npos);
  EXPECT_EQ(TextOf(html.substr(count, html.find("</p>", count) - count)), "3 agents, 1 connected");
  struct Want {
    std::string machine, label, text;
  } want[] = {
      {"lab-1", "State", "connected"},
      {"lab-1", "Address", "2001:db8::1"},
      {"lab-1", "Last seen", "now, connected since 2027-01-02 20:00:00 UTC"},
      {"lab-1", "Schedule",
       "every 1 h, slip 25%; next 2027-01-02 21:10:00 UTC; 4 started, 1 missed"},
      {"lab-1", "Last result",
       "2027-01-02 20:30:00 UTC: down 10.00 Mbit/s, up 2.50 Mbit/s; latency idle 12.5 ms, under "
       "download 40 ms, under upload 30 ms"},
      {HtmlEscape(kEvil), "State", "not connected"},
      {HtmlEscape(kEvil), "Last seen", "2027-01-02 19:00:00 UTC (left the control server)"},
      {HtmlEscape(kEvil), "Schedule",
       "every 15 min (all agents), slip 100%; none planned; 0 started, 3 missed"},
      {HtmlEscape(kEvil), "Last result", "none"},
      {"old", "Last seen",
       "2026-12-30 08:00:00 UTC (its last result; not connected since the service started)"},
      {"old", "Schedule", "none"},
      // A zero measured is a zero; what was not measured says so.
      {"old", "Last result",
       "2026-12-30 08:00:00 UTC: down 0.00 Mbit/s, up not measured; latency idle not measured, "
       "under download not measured, under upload not measured"},
  };
  for (const Want& w : want) {
    EXPECT_EQ(CellOf(html, w.machine, w.label), w.text) << w.machine << " " << w.label;
  }
  EXPECT_NE(html.find("<a href=\"/speedtest/results/ab12\">"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/speedtest/agents/lab-1\">"), std::string::npos);
  // The hostile name's link: encoded, so it cannot leave the attribute or the path.
  EXPECT_NE(html.find("<a href=\"/speedtest/agents/"
                      "%3Cscript%3Ealert%281%29%3C%2Fscript%3E%3Cimg%20src%3Dx%20onerror%3Dalert%"
                      "282%29%3E%22%27%26\">"),
            std::string::npos);
  EXPECT_EQ(ForeignTags(html), std::vector<std::string>{});
  // Once only, as the link's text; the href holds the percent-encoded form, which does not match.
  EXPECT_EQ(Count(html, HtmlEscape(kEvil)), 1u);
}

TEST(FleetPageTest, HostileAccountNameAndAnEmptyFleet) {
  const std::string html = RenderFleetPage(kEvil, {});
  EXPECT_EQ(ForeignTags(html), std::vector<std::string>{});
  EXPECT_EQ(Count(html, HtmlEscape(kEvil)), 2u);  // the title and the heading
  EXPECT_NE(html.find("No agent of this account"), std::string::npos);
  // Looks for the whole tag because kStyle puts "#fleet" into the page even when there is no
  // table.
  EXPECT_EQ(html.find("<table id=\"fleet\">"), std::string::npos);
}

}  // namespace
}  // namespace standin
