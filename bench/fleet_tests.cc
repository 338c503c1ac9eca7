// A fleet whose agents run tests, for bench/fleet: N simulated agents, each
// with a loopback source address of its own (127.1.x.y), hold their
// control connections to the stand-in from one epoll loop, and every
// "start" one of them gets becomes a test over the stand-in's real HTTPS
// API from that same address, as a real agent's would: authentication with
// the agent's account and password, the server list, the "test" itself
// (one listed server held for a set time, no bytes moved), and the result
// posted naming that server. The service ties each test to its agent by
// account and address, so an address shared by two agents would leave
// their tests unclaimed.
//
// What it records, from the agents' side: when each start came, each test's
// server and the span in which the agent held it. What it reports: starts
// per agent per slot, the most tests held at once on each server beside the
// limit, the stand-in's memory per agent, and how long each slot took.
//
//   fleet_tests --control-port P --api URL --ca FILE --agents N
//               --standin-pid PID --standin BIN --state-dir DIR
//               --hold-ms H --limit L
//               (--schedule SECONDS --scale S [--slip F] --slots K
//                | --start-all SECONDS)
//
// --schedule: once all are logged in, at the start of the wall clock's
// next slot, "admin schedule --all SECONDS" puts the fleet on an interval
// that the stand-in, under PLOZ_STANDIN_TIME_SCALE = S, runs SECONDS/S real
// seconds long; K slots are watched, then the schedule is turned off and
// the tests still running are let finish.
// --start-all: "admin start" for every agent, spread evenly over SECONDS,
// as one slot; the stand-in's limit of tests per server, where it has one,
// holds for these starts too.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fleet_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Agent i's own address: 127.1.0.1 ... 127.1.249.250, one per agent, so
// that the service can tell whose test authenticated.
std::string AgentAddress(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string MachineName(int i) {
  return "fleet-" + std::to_string(i);
}

// One test as its agent saw it. Times are zero until reached.
struct Test {
  int agent = 0;
  Clock::time_point started;  // the "start" line came
  Clock::time_point authed;   // the temporary key came
  Clock::time_point held;     // the server list came: the agent holds its server from here
  Clock::time_point posting;  // ... to here, when it posts the result
  Clock::time_point stored;   // the result's URL came
  std::string server;         // the rid the agent took
  int listed = 0;             // servers the list offered
  std::string failed;         // the step that failed, and how
};

// What the control lines hand to the tests: every start, as it came.
struct Fleet {
  CURLM* multi = nullptr;
  ploz::Mutex mu;
  std::deque<std::pair<int, Clock::time_point>> startsWaiting GUARDED_BY(mu);
  std::vector<std::vector<Clock::time_point>> startsOf GUARDED_BY(mu);  // per agent
};

void OnStart(Fleet& f, int agent) {
  const auto now = Clock::now();
  {
    ploz::MutexLock lock(f.mu);
    f.startsWaiting.emplace_back(agent, now);
    f.startsOf[static_cast<size_t>(agent)].push_back(now);
  }
  curl_multi_wakeup(f.multi);
}

// --- The tests, over HTTPS from each agent's address -------------------------

struct Settings {
  std::string api;  // ".../speedtest/1.0"
  std::string results;
  std::string ca;
  std::string apiKey = "90817263";
  std::string account = "demo";
  std::string password = "demo";
  std::chrono::milliseconds hold{0};
};

// A test's transfer in flight: one easy handle, reused for its steps.
struct Transfer {
  size_t test = 0;
  int step = 0;  // 0 auth, 1 server list, 2 result
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string interface;
  std::string body;
  std::string reply;
  std::string tempKey, resultsKey;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  std::string* out = static_cast<std::string*>(user);
  // The metrics carry a few lines per agent; nothing else comes near.
  if (out->size() + size * n > (64u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

class Tester {
 public:
  Tester(Fleet& f, Settings s) : f_(f), s_(std::move(s)) {}

  // Runs until stop, then lets the tests in flight finish (at most drainFor).
  void Run(const std::atomic<bool>& stop, std::chrono::seconds drainFor) {
    std::optional<Clock::time_point> drainUntil;
    for (;;) {
      TakeStarts();
      StartHeld();
      int running = 0;
      curl_multi_perform(f_.multi, &running);
      for (int left = 0; CURLMsg* m = curl_multi_info_read(f_.multi, &left);) {
        if (m->msg == CURLMSG_DONE) Done(m->easy_handle, m->data.result);
      }
      if (stop && !drainUntil) drainUntil = Clock::now() + drainFor;
      if (drainUntil && ((active_.empty() && holds_.empty()) || Clock::now() > *drainUntil)) break;
      int waitMs = 50;
      if (!holds_.empty()) {
        auto until = holds_.top().first - Clock::now();
        waitMs = std::clamp(
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until).count()),
            0, 50);
      }
      curl_multi_poll(f_.multi, nullptr, 0, waitMs, nullptr);
    }
  }

  const std::vector<Test>& tests() const { return tests_; }
  int busyStarts() const { return busyStarts_; }

 private:
  void TakeStarts() {
    std::deque<std::pair<int, Clock::time_point>> starts;
    {
      ploz::MutexLock lock(f_.mu);
      starts.swap(f_.startsWaiting);
    }
    for (auto [agent, when] : starts) {
      // A real agent ignores a start while its test runs.
      if (busy_.count(agent)) {
        ++busyStarts_;
        continue;
      }
      busy_.insert({agent, tests_.size()});
      Test t;
      t.agent = agent;
      t.started = when;
      tests_.push_back(t);
      auto tr = std::make_unique<Transfer>();
      tr->test = tests_.size() - 1;
      tr->easy = curl_easy_init();
      tr->interface = "host!" + AgentAddress(agent);
      Step(std::move(tr));
    }
  }

  void StartHeld() {
    while (!holds_.empty() && holds_.top().first <= Clock::now()) {
      size_t test = holds_.top().second;
      holds_.pop();
      auto it = parked_.find(test);
      std::unique_ptr<Transfer> tr = std::move(it->second);
      parked_.erase(it);
      tests_[test].posting = Clock::now();
      tr->step = 2;
      Step(std::move(tr));
    }
  }

  // Sets up tr's current step and hands it to the multi handle.
  void Step(std::unique_ptr<Transfer> tr) {
    CURL* e = tr->easy;
    Test& t = tests_[tr->test];
    std::string url;
    tr->body.clear();
    tr->reply.clear();
    curl_slist_free_all(tr->headers);
    tr->headers = nullptr;
    if (tr->step == 0) {
      url = s_.api + "/auth?plat=10&v=1.0.0";
      char* u = curl_easy_escape(e, s_.account.c_str(), 0);
      char* p = curl_easy_escape(e, s_.password.c_str(), 0);
      tr->body = std::string("uname=") + u + "&upassword=" + p;
      curl_free(u);
      curl_free(p);
    } else if (tr->step == 1) {
      char* k = curl_easy_escape(e, tr->tempKey.c_str(), 0);
      url =
          s_.api + "/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + k + "&apikey=" + s_.apiKey;
      curl_free(k);
    } else {
      nlohmann::json doc = {{"ping_servers_rids", {t.server}},
                            {"best_speed_down", "100.00"},
                            {"best_speed_up", "50.00"},
                            {"total_bytes_down", 0},
                            {"total_bytes_up", 0}};
      nlohmann::json env = {
          {"key", tr->resultsKey}, {"json", doc.dump()}, {"annotation", MachineName(t.agent)}};
      tr->body = env.dump();
      url = s_.results + "/post";
      tr->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    }
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_INTERFACE, tr->interface.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, s_.ca.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, tr->body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(tr->body.size()));
    if (tr->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, tr->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &tr->reply);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The list follows the authentication at once, on its connection; the
    // connection is closed after it, so that no worker of the service waits
    // on an idle agent through the test.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, tr->step == 0 ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, tr.get());
    curl_multi_add_handle(f_.multi, e);
    active_[e] = std::move(tr);
  }

  void Done(CURL* e, CURLcode code) {
    curl_multi_remove_handle(f_.multi, e);
    auto it = active_.find(e);
    std::unique_ptr<Transfer> tr = std::move(it->second);
    active_.erase(it);
    Test& t = tests_[tr->test];
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    static const char* const kSteps[] = {"auth", "server list", "result"};
    if (code != CURLE_OK || status != 200) {
      t.failed = std::string(kSteps[tr->step]) + ": " +
                 (code != CURLE_OK ? curl_easy_strerror(code) : "HTTP " + std::to_string(status));
      return Finish(std::move(tr));
    }
    nlohmann::json j = nlohmann::json::parse(tr->reply, nullptr, false);
    if (!j.is_object()) {
      t.failed = std::string(kSteps[tr->step]) + ": reply is not a JSON object";
      return Finish(std::move(tr));
    }
    if (tr->step == 0) {
      t.authed = Clock::now();
      tr->tempKey = j.value("key", "");
      tr->step = 1;
      return Step(std::move(tr));
    }
    if (tr->step == 1) {
      t.held = Clock::now();
      tr->resultsKey = j.value("key", "");
      auto rids = j.find("server_rids");
      if (rids == j.end() || !rids->is_array() || rids->empty() || !(*rids)[0].is_string()) {
        t.failed = "server list: no server";
        return Finish(std::move(tr));
      }
      t.listed = static_cast<int>(rids->size());
      // Of several (no scheduler narrowed the list), the agent's number
      // picks one, as nearness spreads a real fleet over its servers.
      t.server = (*rids)[static_cast<size_t>(t.agent) % rids->size()].get<std::string>();
      holds_.push({t.held + s_.hold, tr->test});
      parked_[tr->test] = std::move(tr);
      return;
    }
    t.stored = Clock::now();
    Finish(std::move(tr));
  }

  void Finish(std::unique_ptr<Transfer> tr) {
    busy_.erase(tests_[tr->test].agent);
    curl_slist_free_all(tr->headers);
    curl_easy_cleanup(tr->easy);
  }

  Fleet& f_;
  const Settings s_;
  std::vector<Test> tests_;
  std::map<int, size_t> busy_;  // agent -> its running test
  std::map<CURL*, std::unique_ptr<Transfer>> active_;
  std::map<size_t, std::unique_ptr<Transfer>> parked_;  // holding their server
  using Hold = std::pair<Clock::time_point, size_t>;
  std::priority_queue<Hold, std::vector<Hold>, std::greater<>> holds_;
  int busyStarts_ = 0;
};

// --- The admin commands -------------------------------------------------------

int Admin(const std::string& standin, const std::string& stateDir,
          const std::vector<std::string>& args, std::string* out) {
  double ms = 0;
  return fleetbench::RunAdmin(standin, stateDir, args, &ms, out);
}

// "admin start" for every agent, agent i at i/N of the span, several
// commands at once so that the process starts do not stretch it.
int StartAll(const std::string& standin, const std::string& stateDir, int agents,
             std::chrono::milliseconds span) {
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < agents;) {
        std::this_thread::sleep_until(t0 + span * i / agents);
        std::string out;
        if (Admin(standin, stateDir, {"start", MachineName(i)}, &out) != 0) ++failed;
      }
    });
  }
  for (auto& t : workers) t.join();
  return failed;
}

// --- What the run shows ----------------------------------------------------------

// The most intervals open at once.
int MostAtOnce(std::vector<std::pair<Clock::time_point, int>> edges) {
  // At one instant an end comes before a beginning: a server handed from
  // one test to the next is not held twice.
  std::sort(edges.begin(), edges.end());
  int open = 0, most = 0;
  for (const auto& e : edges) {
    open += e.second;
    most = std::max(most, open);
  }
  return most;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fleet_tests --control-port P --api URL --ca FILE --agents N "
               "--standin-pid PID --standin BIN --state-dir DIR --hold-ms H --limit L\n"
               "                   (--schedule SECONDS --scale S [--slip F] --slots K | "
               "--start-all SECONDS)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, agents = 0, standinPid = 0, limit = 0, scale = 0, slots = 0;
  long schedule = 0, startAll = 0, holdMs = -1;
  std::string api, ca, standin, stateDir, slip;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--control-port")
      port = std::atoi(v.c_str());
    else if (k == "--api")
      api = v;
    else if (k == "--ca")
      ca = v;
    else if (k == "--agents")
      agents = std::atoi(v.c_str());
    else if (k == "--standin-pid")
      standinPid = std::atoi(v.c_str());
    else if (k == "--standin")
      standin = v;
    else if (k == "--state-dir")
      stateDir = v;
    else if (k == "--hold-ms")
      holdMs = std::atol(v.c_str());
    else if (k == "--limit")
      limit = std::atoi(v.c_str());
    else if (k == "--schedule")
      schedule = std::atol(v.c_str());
    else if (k == "--scale")
      scale = std::atoi(v.c_str());
    else if (k == "--slip")
      slip = v;
    else if (k == "--slots")
      slots = std::atoi(v.c_str());
    else if (k == "--start-all")
      startAll = std::atol(v.c_str());
    else
      return Usage();
  }
  const bool scheduled = schedule > 0;
  // Agents' addresses run out at 127.1.249.250.
  if (port <= 0 || api.empty() || ca.empty() || agents <= 0 || agents > 62500 || standinPid <= 0 ||
      standin.empty() || stateDir.empty() || holdMs < 0 || limit <= 0 ||
      scheduled == (startAll > 0) || (scheduled && (scale <= 0 || slots <= 0))) {
    return Usage();
  }
  // One control connection per agent here and at the stand-in, and a few
  // hundred tests' connections besides.
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < static_cast<rlim_t>(agents) + 2048) {
    std::fprintf(stderr,
                 "fleet_tests: %d agents need an open-files limit of at least %d here and at the "
                 "stand-in; it is %lu (ulimit -Hn)\n",
                 agents, agents + 2048, static_cast<unsigned long>(r.rlim_cur));
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Settings settings;
  settings.api = api;
  settings.results = api.substr(0, api.rfind('/'));
  settings.ca = ca;
  settings.hold = std::chrono::milliseconds(holdMs);

  const long rssBefore = fleetbench::ProcStatus(standinPid, "VmRSS:");
  Fleet f;
  {
    ploz::MutexLock lock(f.mu);
    f.startsOf.resize(static_cast<size_t>(agents));
  }
  f.multi = curl_multi_init();
  fleetbench::LineFleet lines(agents, 0, [&f](int i, const std::string& line) {
    if (line == "start") OnStart(f, i);
  });
  std::thread control([&] { lines.Loop(); });

  const auto t0 = Clock::now();
  for (int i = 0; i < agents; ++i) {
    // Dials in waves the listening socket's queue takes.
    while (i - lines.loggedIn() - lines.closed() >= 500)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, AgentAddress(i).c_str(), &src.sin_addr);
    lines.Dial(i, src, port, false);
  }
  while (lines.loggedIn() + lines.closed() < agents &&
         Clock::now() - t0 < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("fleet tests: %d of %d agents logged in (own source addresses) in %.1f s\n",
              lines.loggedIn(), agents, Seconds(Clock::now() - t0));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rssLoggedIn = fleetbench::ProcStatus(standinPid, "VmRSS:");
  std::fflush(stdout);
  if (lines.loggedIn() < agents) {
    lines.Stop();
    control.join();
    return 1;
  }

  std::atomic<bool> stopTests{false};
  Tester tester(f, settings);
  std::thread tests([&] { tester.Run(stopTests, std::chrono::seconds(120)); });

  // The slots, on this side's steady clock. The scheduler's slots are
  // whole intervals of the wall clock (interval / time scale, in
  // milliseconds since 1970); the schedule is set just after one begins,
  // so that the first slot watched is whole too.
  Clock::duration slot{};
  Clock::time_point slotsFrom{};
  Clock::time_point offAt = Clock::time_point::max();  // no start may come after it
  int slotCount = 0;
  std::vector<long> rssAfterSlot;
  std::string out;
  if (scheduled) {
    const int64_t intervalMs = std::max<int64_t>(1, schedule * 1000 / scale);
    slot = std::chrono::milliseconds(intervalMs);
    const int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t nextSlotMs = (wallMs / intervalMs + 1) * intervalMs;
    slotsFrom = Clock::now() + std::chrono::milliseconds(nextSlotMs - wallMs);
    std::printf("fleet tests: waiting %.1f s for the next slot of the wall clock\n",
                double(nextSlotMs - wallMs) / 1000);
    std::fflush(stdout);
    std::this_thread::sleep_until(slotsFrom + std::chrono::milliseconds(20));
    std::vector<std::string> args = {"schedule", "--all", std::to_string(schedule)};
    if (!slip.empty()) args.insert(args.end(), {"--slip", slip});
    int status = Admin(standin, stateDir, args, &out);
    std::printf(
        "fleet tests: admin schedule --all %ld%s%s: status %d, %.1f s slots (time scale %d)\n",
        schedule, slip.empty() ? "" : " --slip ", slip.c_str(), status, Seconds(slot), scale);
    std::fflush(stdout);
    if (status != 0) {
      std::printf("fleet tests: the schedule was refused: %s\n", out.c_str());
      stopTests = true;
      tests.join();
      lines.Stop();
      control.join();
      return 1;
    }
    slotCount = slots;
    for (int k = 1; k <= slots; ++k) {
      std::this_thread::sleep_until(slotsFrom + slot * k);
      rssAfterSlot.push_back(fleetbench::ProcStatus(standinPid, "VmRSS:"));
      std::printf("fleet tests: slot %d over, stand-in RSS %ld kB\n", k, rssAfterSlot.back());
      std::fflush(stdout);
    }
    // The scheduler sends the starts due at the very end of a slot in a
    // round a little after it (its rounds are some milliseconds apart), and
    // some wait for a server: turned off at once, the schedule would take
    // them back. The next slot's first starts, sent meanwhile, are counted
    // as its own.
    std::this_thread::sleep_until(slotsFrom + slot * slots +
                                  std::min<Clock::duration>(slot / 20, std::chrono::seconds(2)));
    out.clear();
    Admin(standin, stateDir, {"schedule", "--all", "off"}, &out);
    offAt = Clock::now();
  } else {
    slot = std::chrono::seconds(startAll);
    slotsFrom = Clock::now();
    slotCount = 1;
    int failed = StartAll(standin, stateDir, agents, std::chrono::seconds(startAll));
    // The slot closes a second after the last command returned: its agent
    // has the line by then.
    slot = std::max<Clock::duration>(slot, Clock::now() - slotsFrom + std::chrono::seconds(1));
    std::printf("fleet tests: admin start for %d agents over %ld s (%d failed)\n", agents, startAll,
                failed);
    std::this_thread::sleep_until(slotsFrom + slot);
    rssAfterSlot.push_back(fleetbench::ProcStatus(standinPid, "VmRSS:"));
  }
  stopTests = true;
  tests.join();
  const long rssEnd = fleetbench::ProcStatus(standinPid, "VmRSS:");
  const long rssPeak = fleetbench::ProcStatus(standinPid, "VmHWM:");

  // Starts per agent in each slot.
  bool everyOnce = true;
  {
    ploz::MutexLock lock(f.mu);
    for (int k = 0; k < slotCount; ++k) {
      const auto from = slotsFrom + slot * k, to = slotsFrom + slot * (k + 1);
      std::map<int, int> perCount;  // starts in the slot -> agents
      for (const auto& starts : f.startsOf) {
        int n = static_cast<int>(std::count_if(starts.begin(), starts.end(),
                                               [&](auto t) { return t >= from && t < to; }));
        ++perCount[n];
      }
      std::string shown;
      for (auto [n, count] : perCount) {
        shown += (shown.empty() ? "" : ", ") + std::to_string(count) + " agents " +
                 std::to_string(n) + "x";
      }
      std::printf("slot %d: starts per agent: %s\n", k + 1, shown.c_str());
      if (perCount.size() != 1 || perCount.begin()->first != 1) everyOnce = false;
    }
    int late = 0;
    for (const auto& starts : f.startsOf) {
      late += static_cast<int>(std::count_if(
          starts.begin(), starts.end(), [&](auto t) { return t >= slotsFrom + slot * slotCount; }));
    }
    std::printf("starts after the last slot: %d; starts that came while the agent's test ran: %d\n",
                late, tester.busyStarts());
    std::printf("every agent started exactly once within every slot's bounds: %s\n",
                everyOnce ? "yes" : "no");

    // Each agent's starts in order, the j-th taken as slot j's: a start
    // that waited for a server may come after its slot ended; one that came
    // before its slot began would be a second start in a slot.
    int inTurn = 0, spilled = 0, early = 0, extra = 0, afterOff = 0;
    Clock::duration mostLate{};
    for (const auto& starts : f.startsOf) {
      bool ok = static_cast<int>(starts.size()) >= slotCount;
      for (size_t j = 0; j < starts.size(); ++j) {
        const Clock::time_point t = starts[j];
        if (t > offAt) ++afterOff;
        if (static_cast<int>(j) >= slotCount) {
          ++extra;
          if (t < slotsFrom + slot * slotCount) ok = false;
          continue;
        }
        if (t < slotsFrom + slot * static_cast<int>(j)) {
          ++early;
          ok = false;
        } else if (t >= slotsFrom + slot * static_cast<int>(j + 1)) {
          ++spilled;
          mostLate = std::max(mostLate, t - (slotsFrom + slot * static_cast<int>(j + 1)));
        }
      }
      if (ok) ++inTurn;
    }
    std::printf(
        "starts in turn (an agent's j-th start in slot j or, waiting for a server, after it): "
        "%d of %d agents one in each of the %d slots; %d came after their slot ended (the latest "
        "%.0f ms after), %d before their slot began; %d of the slot after the last, %d after the "
        "schedule was off\n",
        inTurn, agents, slotCount, spilled, Seconds(mostLate) * 1000, early, extra, afterOff);
    everyOnce = inTurn == agents && afterOff == 0;
  }
  std::printf("every agent started once per slot: %s\n", everyOnce ? "yes" : "NO");

  // Each slot's tests: when they started, when the last result came.
  const std::vector<Test>& all = tester.tests();
  std::map<std::string, int> failures;
  std::map<std::string, std::vector<std::pair<Clock::time_point, int>>> edges;
  std::map<std::string, int> perServer;
  int narrowed = 0;
  for (int k = 0; k < slotCount; ++k) {
    const auto from = slotsFrom + slot * k, to = slotsFrom + slot * (k + 1);
    Clock::time_point firstStart = to, lastStart = from, lastStored = from;
    int count = 0, stored = 0;
    for (const Test& t : all) {
      if (t.started < from || t.started >= to) continue;
      ++count;
      firstStart = std::min(firstStart, t.started);
      lastStart = std::max(lastStart, t.started);
      if (t.stored != Clock::time_point{}) {
        ++stored;
        lastStored = std::max(lastStored, t.stored);
      }
    }
    if (count == 0) {
      std::printf("slot %d: no tests\n", k + 1);
      continue;
    }
    std::printf(
        "slot %d (%.1f s): %d tests, %d stored; first start at +%.1f s, last start at +%.1f s, "
        "last result at +%.1f s\n",
        k + 1, Seconds(slot), count, stored, Seconds(firstStart - from), Seconds(lastStart - from),
        Seconds(lastStored - from));
  }
  std::vector<double> spans, waits;
  for (const Test& t : all) {
    if (!t.failed.empty()) {
      ++failures[t.failed];
      continue;
    }
    if (t.stored == Clock::time_point{}) {
      ++failures["not finished when the run ended"];
      continue;
    }
    if (t.listed == 1) ++narrowed;
    ++perServer[t.server];
    edges[t.server].push_back({t.held, +1});
    edges[t.server].push_back({t.posting, -1});
    spans.push_back(Seconds(t.stored - t.started));
    waits.push_back(Seconds(t.authed - t.started));
  }
  std::sort(spans.begin(), spans.end());
  std::sort(waits.begin(), waits.end());
  if (!spans.empty()) {
    std::printf(
        "tests stored: %zu of %zu; start to result %.2f s median, %.2f s worst; start to key "
        "%.2f s median, %.2f s worst; %d were given one server\n",
        spans.size(), all.size(), spans[spans.size() / 2], spans.back(), waits[waits.size() / 2],
        waits.back(), narrowed);
  }
  for (const auto& [why, n] : failures) std::printf("tests failed: %d (%s)\n", n, why.c_str());
  int worst = 0;
  std::printf("server  tests  most held at once  limit\n");
  for (auto& [server, e] : edges) {
    const int most = MostAtOnce(e);
    worst = std::max(worst, most);
    std::printf("%-7s %6d  %17d  %5d\n", server.c_str(), perServer[server], most, limit);
  }
  std::printf("the limit of %d tests per server held: %s\n", limit, worst <= limit ? "yes" : "NO");
  std::printf(
      "stand-in RSS: %ld kB before the fleet, %ld kB logged in (%.2f kB per agent), %ld kB at the "
      "end of the last slot, %ld kB at the end, %ld kB peak: %.2f kB per agent at the peak\n",
      rssBefore, rssLoggedIn, double(rssLoggedIn - rssBefore) / agents, rssAfterSlot.back(), rssEnd,
      rssPeak, double(rssPeak - rssBefore) / agents);

  // The service's own count: a finished test is a started one whose
  // result was stored and tied to its agent.
  std::string metrics;
  if (CURL* e = curl_easy_init()) {
    const std::string url = settings.results.substr(0, settings.results.rfind('/')) + "/metrics";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &metrics);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(e) != CURLE_OK) metrics.clear();
    curl_easy_cleanup(e);
  }
  std::string counters;
  for (const char* name : {"ploz_tests_started_total", "ploz_tests_finished_total",
                           "ploz_tests_failed_total", "ploz_results_stored_total"}) {
    const std::string head = std::string("\n") + name + " ";
    const size_t at = metrics.find(head);
    counters += std::string(counters.empty() ? "" : ", ") + name + " " +
                (at == std::string::npos
                     ? std::string("?")
                     : metrics.substr(at + head.size(),
                                      metrics.find('\n', at + head.size()) - at - head.size()));
  }
  std::printf("stand-in counters: %s\n", counters.c_str());
  // And what the scheduler counts, whatever its names.
  for (size_t at = 0; at < metrics.size();) {
    const size_t nl = std::min(metrics.find('\n', at), metrics.size());
    const std::string line = metrics.substr(at, nl - at);
    at = nl + 1;
    if (line.empty() || line[0] == '#' || line.find('{') != std::string::npos) continue;
    if (line.find("schedul") != std::string::npos || line.find("miss") != std::string::npos) {
      std::printf("stand-in counters: %s\n", line.c_str());
    }
  }
  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  std::printf("the agents' CPU time: %.1f s user, %.1f s system\n",
              double(own.ru_utime.tv_sec) + double(own.ru_utime.tv_usec) / 1e6,
              double(own.ru_stime.tv_sec) + double(own.ru_stime.tv_usec) / 1e6);

  lines.Stop();
  control.join();
  curl_multi_cleanup(f.multi);
  curl_global_cleanup();
  return everyOnce && worst <= limit && failures.empty() ? 0 : 1;
}
