// The stand-in's results page in a real browser: headless Chromium loads the
// page of a result that plozcli stored, takes screenshots at desktop and phone
// width, and the DOM tells whether every sample became a point, whether
// anything is cut off and whether a figure was broken across lines. A copy of
// the result posted with a latency outlier and the widest figures shows the
// marker and the figures at phone width. Another result carries hostile
// strings in its comment and server locations.
//
// The fleet and agent pages are laid out the same way, from results posted
// for agents that log in by hand.
//
// Skipped when no Chromium is installed or it cannot start here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/harness.h"

namespace {

using nlohmann::json;

std::string FindChromium() {
  if (const char* env = std::getenv("PLOZ_CHROMIUM"); env && *env) return env;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/"}) {
      std::string path = std::string(dir) + name;
      if (access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return "";
}

class Browser {
 public:
  explicit Browser(std::string path) : path_(std::move(path)) {}

  // Runs Chromium headless on url at the given window size with extra flags
  // (--dump-dom, --screenshot=...). Every run gets a fresh profile, so runs of
  // other users on the machine never share one.
  e2e::ProcessResult Run(const std::string& url, int width, int height,
                         const std::vector<std::string>& extra) const {
    e2e::TempDir profile;
    std::vector<std::string> args = {
        "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
        "--disable-extensions", "--disable-dev-shm-usage",
        // The stand-in's own CA is not in Chromium's store; this is loopback only.
        "--ignore-certificate-errors", "--user-data-dir=" + profile.path(),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return e2e::RunProcess(path_, args, {"HOME=" + profile.path()}, std::chrono::seconds(90));
  }

  std::string DumpDom(const std::string& url, int width) const {
    e2e::ProcessResult r = Run(url, width, 900, {"--dump-dom"});
    EXPECT_EQ(r.exitStatus, 0) << "no DOM of " << url << (r.timedOut ? " (timed out)" : "");
    return r.exitStatus == 0 ? r.out : "";
  }

 private:
  std::string path_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Element(const std::string& dom, const std::string& id, const std::string& tag) {
  size_t from = dom.find("id=\"" + id + "\"");
  if (from == std::string::npos) return "";
  size_t to = dom.find("</" + tag + ">", from);
  return to == std::string::npos ? "" : dom.substr(from, to - from);
}

// Width and height from a PNG's header.
std::pair<int, int> PngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return {0, 0};
  if (h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return {0, 0};
  auto be = [&](int at) {
    return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3];
  };
  return {be(16), be(20)};
}

// Chromium's headless window is at least 500 px wide, so narrower widths
// are laid out in a frame of that width. The page goes into the frame byte for
// byte as served (it carries no script of its own); the frame's parent looks
// inside once everything has loaded and reports whether the document is
// wider than its frame, which elements reach past its edges, which SVG
// labels and points fall outside their drawing (an SVG clips at its viewBox),
// and which of the page's figures (class "num") were laid out on more than
// one line: an inline element broken across lines has one box per line.
std::string FrameWrapper(const std::string& src, int width, int height, bool measure) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
      "<body style=\"margin:0;background:#888\"><iframe id=\"f\" src=\"" +
      src + "\" style=\"display:block;border:0;background:#fff;width:" + std::to_string(width) +
      "px;height:" + std::to_string(height) + "px\"></iframe><pre id=\"ploz-measure\"></pre>";
  if (measure) {
    out += R"(<script>
window.addEventListener('load', function () {
  var d = document.getElementById('f').contentDocument;
  var w = d.documentElement.clientWidth, cut = [];
  var els = d.body.getElementsByTagName('*');
  for (var i = 0; i < els.length; i++) {
    var r = els[i].getBoundingClientRect();
    if (r.width > 0 && (r.right > w + 0.5 || r.left < -0.5))
      cut.push(els[i].tagName + (els[i].id ? '#' + els[i].id : ''));
  }
  var svgs = d.querySelectorAll('svg');
  for (var s = 0; s < svgs.length; s++) {
    var vb = svgs[s].viewBox.baseVal, parts = svgs[s].querySelectorAll('text, circle, path');
    for (var j = 0; j < parts.length; j++) {
      var b = parts[j].getBBox();
      if (b.x < vb.x - 0.5 || b.y < vb.y - 0.5 || b.x + b.width > vb.x + vb.width + 0.5 ||
          b.y + b.height > vb.y + vb.height + 0.5)
        cut.push(svgs[s].id + ' ' + parts[j].tagName + ' ' + parts[j].textContent);
    }
  }
  var shown = [];
  for (var v = 0; v < svgs.length; v++) {
    var sr = svgs[v].getBoundingClientRect();
    if (sr.width >= 100 && sr.height >= 40) shown.push(svgs[v].id);
  }
  var nums = d.querySelectorAll('.num'), broken = [];
  for (var k = 0; k < nums.length; k++) {
    if (nums[k].getClientRects().length !== 1) broken.push(nums[k].textContent);
  }
  document.getElementById('ploz-measure').textContent = JSON.stringify(
      {width: w, scrollWidth: d.documentElement.scrollWidth, cut: cut, figures: nums.length,
       broken: broken, beyond: d.querySelectorAll('svg .over').length, shown: shown});
});
</script>)";
  }
  return out + "</body></html>";
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = FindChromium();
    if (path.empty()) GTEST_SKIP() << "no Chromium installed (scripts/setup installs it)";
    browser_ = std::make_unique<Browser>(path);
    std::string probe = dir_.path() + "/probe.html";
    std::ofstream(probe) << "<!DOCTYPE html><p id=\"probe\">ok</p>";
    e2e::ProcessResult r = browser_->Run("file://" + probe, 400, 300, {"--dump-dom"});
    if (r.exitStatus != 0 || r.out.find("id=\"probe\"") == std::string::npos) {
      GTEST_SKIP() << path << " cannot run here (status " << r.exitStatus
                   << "): " << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
    }
  }

  // Runs plozcli against s; the results page address it printed.
  std::string StoreResult(const e2e::Standin& s, const std::vector<std::string>& args) {
    e2e::ProcessResult r = e2e::RunPlozcli(s, args);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::string found;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(s.setting("PLOZ_RESULTS_URL") + "/results/")) found = line;
    }
    EXPECT_FALSE(found.empty()) << r.out;
    return found;
  }

  // Lays out the page at width and reports what the frame's parent saw.
  json Measure(const std::string& html, int width) {
    std::ofstream(dir_.path() + "/page.html") << html;
    std::string wrapper = dir_.path() + "/measure-" + std::to_string(width) + ".html";
    std::ofstream(wrapper) << FrameWrapper("page.html", width, 1600, true);
    // File pages may look into each other only with this switch.
    e2e::ProcessResult r = browser_->Run("file://" + wrapper, std::max(width, 500), 1700,
                                         {"--allow-file-access-from-files", "--dump-dom"});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("<pre id=\"ploz-measure\">([^<]*)</pre>"))) {
      ADD_FAILURE() << "no measurement at width " << width << ": " << r.err.substr(0, 400);
      return json();
    }
    return json::parse(m[1].str(), nullptr, false);
  }

  // A screenshot of the live page (url), or with url empty of html itself.
  // Below 500 px the page sits in a frame of the width, from a copy of what
  // the stand-in served: Chromium will not load the stand-in's address into
  // a frame of a local file.
  std::string Screenshot(const std::string& url, const std::string& html, const std::string& name,
                         int width, int height) {
    std::filesystem::create_directories(PLOZ_SCREENSHOT_DIR);
    std::string path = std::string(PLOZ_SCREENSHOT_DIR) + "/" + name + ".png";
    std::filesystem::remove(path);
    std::string target = url;
    std::vector<std::string> flags = {"--screenshot=" + path};
    if (url.empty() && width >= 500) {
      target = "file://" + dir_.path() + "/" + name + "-page.html";
      std::ofstream(target.substr(7)) << html;
    } else if (width < 500) {
      std::ofstream(dir_.path() + "/" + name + "-page.html") << html;
      target = "file://" + dir_.path() + "/" + name + ".html";
      std::ofstream(target.substr(7)) << FrameWrapper(name + "-page.html", width, height, false);
      flags.push_back("--allow-file-access-from-files");
    }
    e2e::ProcessResult r = browser_->Run(target, std::max(width, 500), height, flags);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return path;
  }

  e2e::TempDir dir_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(BrowserTest, ChartsHoldEverySampleAndFitDesktopAndPhone) {
  e2e::Standin s;
  std::string url = StoreResult(
      s, {"-downloadtime", "5", "-uploadtime", "4", "-hz", "4", "-comment", "office link"});
  ASSERT_FALSE(url.empty());
  json doc = json::parse(s.Fetch(url + ".json"), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  ASSERT_TRUE(doc["chart_raw_down"].is_array());
  ASSERT_TRUE(doc["chart_raw_up"].is_array());
  ASSERT_TRUE(doc["link_stress_doing"].is_array());
  ASSERT_GE(doc["chart_raw_down"].size(), 8u);  // 5 s at 4 a second, after ramp-up
  ASSERT_GE(doc["chart_raw_up"].size(), 8u);
  std::map<std::string, size_t> phases;
  for (const auto& p : doc["link_stress_doing"]) phases[p.get<std::string>()]++;

  // What the browser built from the live page: one point per sample.
  std::string dom = browser_->DumpDom(url, 1280);
  ASSERT_FALSE(dom.empty());
  EXPECT_EQ(Count(Element(dom, "chart-down", "svg"), "class=\"pt\""), doc["chart_raw_down"].size());
  EXPECT_EQ(Count(Element(dom, "chart-up", "svg"), "class=\"pt\""), doc["chart_raw_up"].size());
  std::string latency = Element(dom, "chart-latency", "svg");
  // A dot, or a marker on the edge for a sample beyond the axis.
  EXPECT_EQ(Count(latency, "class=\"lat idle"), phases["p"]);
  EXPECT_EQ(Count(latency, "class=\"lat download"), phases["d"]);
  EXPECT_EQ(Count(latency, "class=\"lat upload"), phases["u"]);
  EXPECT_GT(phases["d"] + phases["u"], 0u);
  EXPECT_NE(dom.find("latency under load (median"), std::string::npos);
  EXPECT_EQ(dom.find("<script"), std::string::npos);

  std::string html = s.Fetch(url);
  ASSERT_FALSE(html.empty());
  // Every rate and latency sample is a figure of its own in the tables.
  const size_t samples =
      doc["chart_raw_down"].size() + doc["chart_raw_up"].size() + doc["link_stress"].size();
  for (int width : {1280, 390, 320}) {
    json m = Measure(html, width);
    ASSERT_TRUE(m.is_object()) << width;
    EXPECT_EQ(m["width"], width);
    EXPECT_LE(m["scrollWidth"].get<int>(), width) << "the page scrolls sideways at " << width;
    EXPECT_TRUE(m["cut"].empty()) << "cut off at " << width << ": " << m["cut"].dump();
    EXPECT_GT(m["figures"].get<size_t>(), samples) << width;
    EXPECT_TRUE(m["broken"].empty()) << "figures broken at " << width << ": " << m["broken"].dump();
  }

  // The same result with a latency outlier far beyond the rest and the widest
  // figures a document can hold, posted with the key the run used.
  json envelope = json::parse(s.Fetch(url + "/envelope"), nullptr, false);
  ASSERT_TRUE(envelope.is_object() && envelope["key"].is_string());
  json wide = doc;
  wide["link_stress"].push_back(98765.25);
  wide["link_stress_doing"].push_back("d");
  wide["total_bytes_down"] = json::parse("18446744073709551615");
  wide["best_speed_down"] = "953674.32";  // 1 Tbit/s
  envelope["json"] = wide.dump();
  std::ofstream(dir_.path() + "/wide.json") << envelope.dump();
  e2e::ProcessResult posted =
      e2e::RunProcess("/usr/bin/curl",
                      {"-sS", "--noproxy", "*", "--cacert", s.setting("PLOZ_CA_FILE"), "-H",
                       "Content-Type: application/json", "--data-binary",
                       "@" + dir_.path() + "/wide.json", s.setting("PLOZ_RESULTS_URL") + "/post"},
                      {}, std::chrono::seconds(30));
  json stored = json::parse(posted.out, nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored["url"].is_string()) << posted.out << posted.err;
  std::string wideHtml = s.Fetch(stored["url"].get<std::string>());
  ASSERT_NE(wideHtml.find("98765.25 ms, beyond the axis"), std::string::npos);
  ASSERT_NE(wideHtml.find("18,446,744,073,709,551,615&nbsp;bytes"), std::string::npos);
  for (int width : {390, 320}) {
    json m = Measure(wideHtml, width);
    ASSERT_TRUE(m.is_object()) << width;
    EXPECT_GE(m["beyond"].get<int>(), 1) << width;
    EXPECT_LE(m["scrollWidth"].get<int>(), width) << "the page scrolls sideways at " << width;
    EXPECT_TRUE(m["cut"].empty()) << "cut off at " << width << ": " << m["cut"].dump();
    EXPECT_TRUE(m["broken"].empty()) << "figures broken at " << width << ": " << m["broken"].dump();
  }

  for (auto [name, w, h] :
       {std::tuple{"results-desktop", 1280, 1500}, std::tuple{"results-phone", 390, 2200},
        std::tuple{"results-narrow", 320, 2600}}) {
    std::string png = Screenshot(url, html, name, w, h);
    EXPECT_EQ(PngSize(png), std::make_pair(std::max(w, 500), h)) << png;
  }
}

TEST_F(BrowserTest, HostileCommentAndLocationsRenderAsText) {
  const std::string location = "<script>document.title='owned'</script> & \"Loc\"";
  // The payloads change the page rather than open dialogs, which would hang a
  // headless browser instead of failing a check.
  const std::string comment = "<img src=x onerror=document.title=1><b>bold</b>";
  e2e::Standin s({"--server", "1001;" + location + ";127.0.0.2", "--server",
                  "1002;</table><svg onload=document.title=2>;127.0.0.3"});
  std::string url = StoreResult(s, {"-downloadtime", "2", "-uploadtime", "2", "-comment", comment});
  ASSERT_FALSE(url.empty());

  std::string dom = browser_->DumpDom(url, 1280);
  ASSERT_FALSE(dom.empty());
  // Nothing of the strings became an element; the title is the page's own.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_EQ(dom.find("onload=\""), std::string::npos);
  EXPECT_EQ(Count(dom, "<svg"), 3u);
  std::smatch title;
  ASSERT_TRUE(std::regex_search(dom, title, std::regex("<title>([^<]*)</title>")));
  EXPECT_TRUE(std::regex_match(title[1].str(), std::regex("Speed test result [0-9a-f]+")))
      << title[1];
  // ...and every one is there as text.
  EXPECT_NE(dom.find("&lt;img src=x onerror=document.title=1&gt;&lt;b&gt;bold&lt;/b&gt;"),
            std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt; &amp; \"Loc\""),
            std::string::npos);
  EXPECT_NE(dom.find("&lt;/table&gt;&lt;svg onload=document.title=2&gt;"), std::string::npos);

  json m = Measure(s.Fetch(url), 390);
  ASSERT_TRUE(m.is_object());
  EXPECT_LE(m["scrollWidth"].get<int>(), 390);
  EXPECT_TRUE(m["cut"].empty()) << m["cut"].dump();
}

// An agent of the demo account logged in on the control server by hand: it
// takes its starts and runs nothing, so the test posts results for it.
class HandAgent {
 public:
  HandAgent(const e2e::Standin& s, const std::string& machine) : s_(s), machine_(machine) {
    const std::string addr = s.setting("PLOZ_CONTROL_ADDR");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string login = "login\tdemo\t" + machine + "\n";
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        send(fd_, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size()) ||
        Read(3) != "ok\n") {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HandAgent() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // One test the control server started for this agent, with doc as its
  // result: the start, then the client's three requests. The result's
  // page address, or "".
  std::string Post(const json& doc, const std::string& dir) {
    if (s_.Admin({"start", machine_}).exitStatus != 0 || Read(6) != "start\n") return "";
    const std::string api = s_.setting("PLOZ_API_URL");
    json auth = Curl({"-d", "uname=demo&upassword=demo", api + "/auth?plat=10&v=0.1"});
    if (!auth.is_object() || !auth["key"].is_string()) return "";
    json list = Curl({"-d", "",
                      api + "/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                          auth["key"].get<std::string>() + "&apikey=90817263"});
    if (!list.is_object() || !list["key"].is_string()) return "";
    std::ofstream(dir + "/envelope.json")
        << json{{"auid", 4}, {"json", doc.dump()}, {"annotation", ""}, {"key", list["key"]}}.dump();
    json posted = Curl({"-H", "Content-Type: application/json", "--data-binary",
                        "@" + dir + "/envelope.json", s_.setting("PLOZ_RESULTS_URL") + "/post"});
    return posted.is_object() && posted["url"].is_string() ? posted["url"].get<std::string>() : "";
  }

 private:
  std::string Read(size_t n) {
    std::string out(n, '\0');
    ssize_t k = recv(fd_, out.data(), n, MSG_WAITALL);
    return k == static_cast<ssize_t>(n) ? out : "";
  }
  json Curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-sS", "--noproxy", "*", "--cacert", s_.setting("PLOZ_CA_FILE")});
    e2e::ProcessResult r = e2e::RunProcess("/usr/bin/curl", args, {}, std::chrono::seconds(30));
    return json::parse(r.out, nullptr, false);
  }

  const e2e::Standin& s_;
  std::string machine_;
  int fd_ = -1;
};

// A result document with these figures and buffer-bloat samples; an
// upload of "" is one that was not measured.
json Document(const std::string& down, const std::string& up, double idle, double loaded) {
  json doc = {{"best_speed_down", down},
              {"link_stress", json::array()},
              {"link_stress_doing", json::array()}};
  if (!up.empty()) doc["best_speed_up"] = up;
  for (int i = 0; i < 5; ++i) {
    for (const auto& [phase, ms] :
         {std::pair{"p", idle}, std::pair{"d", loaded}, std::pair{"u", loaded * 0.8}}) {
      doc["link_stress"].push_back(ms + i * 0.5);
      doc["link_stress_doing"].push_back(phase);
    }
  }
  return doc;
}

TEST_F(BrowserTest, FleetAndAgentPagesFitDesktopAndPhone) {
  e2e::Standin s;
  // A name as long as a line and as hostile as a name may be.
  const std::string hostile = "rack-12/<b>bold</b>&\"" + std::string(60, 'x');
  HandAgent lab(s, "lab-1"), other(s, hostile);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(other.ok());
  // A week of one agent's results: one far above the others, one without
  // an upload figure, the widest figures a fleet shows.
  const std::vector<json> docs = {
      Document("95.37", "19.07", 12.5, 40),    Document("93.10", "18.50", 11.9, 44),
      Document("9536.74", "18.90", 13.1, 41),  Document("94.20", "", 12.2, 390),
      Document("96.00", "19.90", 12.8, 38.5),  Document("91.55", "18.20", 14.0, 52),
      Document("95.80", "19.45", 1250.75, 43), Document("94.75", "19.00", 12.4, 39)};
  std::string first;
  for (const json& doc : docs) {
    std::string url = lab.Post(doc, dir_.path());
    ASSERT_FALSE(url.empty()) << s.Output();
    if (first.empty()) first = url;
  }
  ASSERT_FALSE(other.Post(Document("12.00", "3.00", 20, 60), dir_.path()).empty());

  const std::string base = s.setting("PLOZ_RESULTS_URL");
  const std::string signedIn = "https://demo:demo@" + base.substr(8);
  const std::string fleet = s.Fetch(signedIn + "/fleet");
  ASSERT_NE(fleet.find(">lab-1</a>"), std::string::npos) << fleet;
  ASSERT_NE(fleet.find("rack-12/&lt;b&gt;bold&lt;/b&gt;&amp;&quot;"), std::string::npos);
  const std::string agent = s.Fetch(signedIn + "/agents/lab-1");
  ASSERT_NE(agent.find("href=\"/speedtest/results/" + first.substr(first.rfind('/') + 1)),
            std::string::npos);
  const std::string hostilePage =
      s.Fetch(signedIn + "/agents/rack-12%2F%3Cb%3Ebold%3C%2Fb%3E%26%22" + std::string(60, 'x'));
  ASSERT_NE(hostilePage.find("<h1>Agent rack-12/&lt;b&gt;bold"), std::string::npos);
  // Without an account's password a browser is asked for one.
  EXPECT_EQ(s.Fetch(base + "/fleet"),
            "Sign in with an account of the service: its user name and "
            "password.\n");

  const std::vector<std::string> charts = {"history-down", "history-up", "history-idle",
                                           "history-loaded"};
  for (const auto& [name, html, svgs] :
       {std::tuple{"fleet", fleet, std::vector<std::string>{}}, std::tuple{"agent", agent, charts},
        std::tuple{"hostile agent", hostilePage, charts}}) {
    for (int width : {1280, 390, 320}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(width));
      json m = Measure(html, width);
      ASSERT_TRUE(m.is_object());
      EXPECT_EQ(m["width"], width);
      EXPECT_LE(m["scrollWidth"].get<int>(), width) << "the page scrolls sideways";
      EXPECT_TRUE(m["cut"].empty()) << "cut off: " << m["cut"].dump();
      EXPECT_GT(m["figures"].get<size_t>(), 3u);
      EXPECT_TRUE(m["broken"].empty()) << "figures broken: " << m["broken"].dump();
      EXPECT_EQ(m["shown"], svgs) << "charts not shown whole";
      if (html == agent) {
        // The download and the idle spike; the one result loaded far above
        // the others is two of sixteen values under load, not a spike.
        EXPECT_EQ(m["beyond"].get<int>(), 2);
      }
    }
  }

  for (auto [name, html, w, h] :
       {std::tuple{"fleet-desktop", fleet, 1280, 900}, std::tuple{"fleet-narrow", fleet, 320, 1600},
        std::tuple{"agent-desktop", agent, 1280, 1800},
        std::tuple{"agent-narrow", agent, 320, 3600}}) {
    std::string png = Screenshot("", html, name, w, h);
    EXPECT_EQ(PngSize(png), std::make_pair(std::max(w, 500), h)) << png;
  }
}

}  // namespace
