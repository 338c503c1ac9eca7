#include "daemon/client.h"

#include "base/log_escape.h"
#include "base/number_text.h"
#include "core/detached_task.h"
#include "platform/tcp_socket.h"

namespace ploz {

Connection::Connection(int fd, uint64_t serial, Clock& clock)
    : incoming(clock),
      outgoing(clock),
      fd_(fd),
      serial_(serial),
      clock_(clock),
      since_(clock.Now()) {}

Connection::~Connection() {
  CloseSocket(fd_);
}

bool Connection::End() {
  // shutdown() wakes a reader blocked in recv() and a writer blocked in
  // send(); the descriptor itself closes with the last holder.
  {
    MutexLock lock(mu_);
    if (!live_.exchange(false)) return false;
    cv_.SignalAll();
  }
  ShutdownSocket(fd_);
  incoming.Close();
  outgoing.Close();
  return true;
}

bool Connection::SleepUntil(Clock::TimePoint deadline) {
  MutexLock lock(mu_);
  while (live_.load()) {
    if (!clock_.Wait(cv_, deadline)) break;
  }
  return live_.load();
}

void Connection::AwaitEnd() {
  // A plain wait: End() always signals, whatever the clock.
  MutexLock lock(mu_);
  while (live_.load()) cv_.Wait();
}

bool Connection::greeted() const {
  MutexLock lock(mu_);
  return greeted_;
}

void Connection::MarkGreeted() {
  MutexLock lock(mu_);
  greeted_ = true;
}

Client::Client(std::string address, Clock& clock, DaemonLogs logs, ClientTiming timing)
    : address_(std::move(address)), clock_(clock), logs_(std::move(logs)), timing_(timing) {
  ServiceInfo("Creating a client...");
}

Client::~Client() {
  Stop();
}

void Client::Stop() {
  ConnectionPtr conn;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    conn = current_;
    cv_.SignalAll();
  }
  if (conn) conn->End();
  MutexLock lock(mu_);
  while (tasks_ != 0) cv_.Wait();
}

void Client::RegisterEventHandler(PlozDaemonEventHandler handler) {
  handlers_.push_back(std::move(handler));
}

void Client::SetKeepAlive(std::function<void(const ConnectionPtr&)> task) {
  keepAlive_ = std::move(task);
}

void Client::RunHandlersForEvent(DaemonEvent name, const ConnectionPtr& conn) {
  for (const PlozDaemonEventHandler& h : handlers_) {
    if (h.EventName != name) continue;
    StdLog("Running handler for : " + std::string(name.name()));
    h.Action(conn);
  }
}

void Client::Run() {
  for (;;) {
    ConnectionPtr conn = Connect();
    if (conn) {
      conn->AwaitEnd();
    } else if (stopping()) {
      return;  // stopped before the dial, not a failed one
    }
    {
      MutexLock lock(mu_);
      redialAt_.reset();
    }
    // Logs the loss; its reactions run unless the client is being stopped.
    Disconnected(conn);
    std::optional<Clock::TimePoint> due;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      due = redialAt_;
    }
    if (!due || !SleepUntil(*due)) return;
  }
}

void Client::RedialAt(Clock::TimePoint due) {
  MutexLock lock(mu_);
  redialAt_ = due;
}

ConnectionPtr Client::Connect() {
  StdLog("Establishing connection...");
  ServiceInfo("Establishing connection.");
  {
    MutexLock lock(mu_);
    if (stopping_) return nullptr;
    lastConnect_ = clock_.Now();
  }
  ErrorOr<int> d = DialTcp(address_);
  if (!d.ok()) {
    ServiceInfo("Error establishing connection: " + d.error().message());
    StdLog("Error :" + d.error().message());
    return nullptr;
  }
  ServiceInfo("No errors in dialing TCP Connection.");
  StdLog("No errors in Dialing TCP Connection...");
  ConnectionPtr conn;
  {
    MutexLock lock(mu_);
    conn = std::make_shared<Connection>(d.value(), ++dials_, clock_);
    if (stopping_) {
      conn->End();
      return nullptr;
    }
    current_ = conn;
    state_ = "CONNECTED";
  }
  if (std::optional<Error> err = Listen(conn)) {
    // Without its tasks the connection is of no use: it is dropped as a
    // lost one, and the redial schedule takes over.
    StdLog("Error :" + err->message());
    conn->End();
    conn->MarkGreeted();
    return conn;
  }
  Connected(conn);
  conn->MarkGreeted();
  return conn;
}

std::optional<Error> Client::Listen(const ConnectionPtr& conn) {
  // Each lambda holds its own ConnectionPtr, which keeps the descriptor open until that task ends.
  // If a later Spawn fails, the tasks already started end when Connect drops the connection.
  if (auto err = Spawn([this, conn] { Read(conn); })) return err;
  if (auto err = Spawn([this, conn] { Write(conn); })) return err;
  if (keepAlive_) return Spawn([this, conn] { keepAlive_(conn); });
  return std::nullopt;
}

void Client::Read(ConnectionPtr conn) {
  StdLog("Starting Reader");
  std::string line;
  char buf[4096];
  bool reading = true;
  while (reading && conn->live()) {
    ErrorOr<size_t> r = ReceiveSome(conn->fd(), buf, sizeof buf);
    if (!r.ok() || r.value() == 0) {
      // A partial line read before the end is dropped with the connection.
      StdLog("Error READING : " + (r.ok() ? std::string("EOF") : r.error().message()));
      Disconnect(conn);
      break;
    }
    std::string_view chunk(buf, r.value());
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      if (line.size() + take > kMaxControlLine) {
        StdLog("Error READING : line longer than " + std::to_string(kMaxControlLine) + " bytes");
        Disconnect(conn);
        reading = false;
        break;
      }
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (lf == std::string_view::npos) break;
      ServiceInfo("Received data = " + EscapeForLog(line));
      StdLog("Server response = " + EscapeForLog(line) +
             " length = " + std::to_string(line.size()));
      const bool queued = conn->incoming.Put(std::move(line));
      line.clear();  // a moved-from string is valid but unspecified
      if (!queued) {
        reading = false;
        break;
      }
    }
  }
  StdLog("Ending READ");
}

void Client::Write(ConnectionPtr conn) {
  for (;;) {
    std::optional<std::string> line = conn->outgoing.Take();
    if (!line || !conn->live()) {
      StdLog("Ending Write since client was disconnected");
      return;
    }
    StdLog("Sending data to server. Data = " + EscapeForLog(*line));
    // Taken afresh for each line, so the stall limit, 30 seconds by default, covers sending one
    // whole line.
    const Clock::TimePoint started = clock_.Now();
    const std::optional<Error> failure =
        SendAll(conn->fd(), *line, [&] { return clock_.Now() - started >= timing_.writeStall; });
    ServiceInfo("Sending data = " + EscapeForLog(*line));
    if (failure) {
      StdLog("Write error : " + failure->message());
      if (failure->Is(ErrorCode::kBrokenPipe)) StdLog("Error : Connection pipe broken");
    }
    StdLog("Data sent to server");
    if (failure) {
      // Broken or stalled: either way no later line can get through.
      Disconnect(conn);
      return;
    }
  }
}

bool Client::Send(const ConnectionPtr& conn, std::string_view text,
                  std::optional<Clock::TimePoint> deadline) {
  if (!conn || !conn->live()) return false;
  // The line feed is the frame end, so a line feed inside text would make the peer see two lines.
  return conn->outgoing.Put(std::string(text) + "\n", deadline);
}

ErrorOr<std::string> Client::Recv(const ConnectionPtr& conn) {
  const Clock::TimePoint deadline = clock_.Now() + timing_.recvTimeout;
  // A null conn gives no line and ends in the same kTimedOut error as a dead one; only a live
  // connection logs the time-out.
  std::optional<std::string> line = conn ? conn->incoming.Take(deadline) : std::nullopt;
  if (line) {
    SetLastRecvTime(clock_.Now());
    return Clean(*line);
  }
  if (conn && conn->live()) StdLog("Recv: ExceededTimeLimit");
  return Error(ErrorCode::kTimedOut, "Timed out waiting for a response");
}

std::optional<std::string> Client::Take(const ConnectionPtr& conn) {
  return conn->incoming.Take();
}

std::string Client::Clean(std::string_view text) {
  return SpaceMap(text);
}

void Client::Disconnect(const ConnectionPtr& conn) {
  if (conn) conn->End();
}

void Client::Connected(const ConnectionPtr& conn) {
  ServiceInfo("Connected.");
  {
    MutexLock lock(mu_);
    if (current_ == conn) state_ = "CONNECTED";
  }
  RunHandlersForEvent("CONNECTED", conn);
}

void Client::Disconnected(const ConnectionPtr& conn) {
  StdLog("Client Disconnected");
  ServiceInfo("Disconnected");
  {
    MutexLock lock(mu_);
    if (!conn || current_ == conn) state_ = "DISCONNECTED";
    if (stopping_) return;
  }
  RunHandlersForEvent("DISCONNECTED", conn);
}

std::optional<Error> Client::Spawn(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    ++tasks_;
  }
  auto done = [this] {
    MutexLock lock(mu_);
    --tasks_;
    cv_.SignalAll();
  };
  std::optional<Error> err = StartDetached([task = std::move(task), done] {
    task();
    done();
  });
  if (err) done();
  return err;
}

bool Client::SleepUntil(Clock::TimePoint deadline) {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (!clock_.Wait(cv_, deadline)) break;
  }
  return !stopping_;
}

bool Client::stopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

std::string Client::STATE() const {
  MutexLock lock(mu_);
  return state_;
}

ConnectionPtr Client::current() const {
  MutexLock lock(mu_);
  return current_;
}

Clock::TimePoint Client::LastConnectTime() const {
  MutexLock lock(mu_);
  return lastConnect_;
}

std::optional<Clock::TimePoint> Client::LastRecvTime() const {
  MutexLock lock(mu_);
  return lastRecv_;
}

void Client::SetLastRecvTime(Clock::TimePoint t) {
  MutexLock lock(mu_);
  lastRecv_ = t;
}

void Client::StdLog(std::string_view text) const {
  if (logs_.std) logs_.std(text);
}

void Client::ServiceInfo(std::string_view text) const {
  if (logs_.service) logs_.service->Info(text);
}

}  // namespace ploz
