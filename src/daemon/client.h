// The control connection: dialling, LF framing, the reader and writer tasks
// and the two line queues of every connection, the connection state and the
// "CONNECTED" / "DISCONNECTED" events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "daemon/clock.h"
#include "daemon/line_queue.h"
#include "daemon/service_log.h"

namespace ploz {

// Longest line taken from the server, line feed included; a longer one
// drops the connection, so a peer cannot make the agent buffer without end.
inline constexpr size_t kMaxControlLine = 4096;

// One successful dial. Its tasks hold it; the socket is closed when the
// last of them lets go, so its number is never reused under them. Its
// queues die with it: nothing queued for it reaches a later connection.
class Connection {
 public:
  Connection(int fd, uint64_t serial, Clock& clock);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  uint64_t serial() const { return serial_; }
  bool live() const { return live_.load(); }
  Clock::TimePoint since() const { return since_; }

  LineQueue incoming;  // reader -> Recv / command listener
  LineQueue outgoing;  // Send -> writer

  // Waits until the deadline; returns false at once when the connection
  // is (or becomes) dead.
  bool SleepUntil(Clock::TimePoint deadline);
  // True once its "CONNECTED" handlers have returned (a login answer, if
  // any, has been judged).
  bool greeted() const;

 private:
  friend class Client;
  // True for the one caller that ended it.
  bool End();
  void MarkGreeted();
  // Waits until its "CONNECTED" handlers have returned, unless the caller
  // is the task running them.
  void WaitGreeted();

  const int fd_;
  const uint64_t serial_;
  Clock& clock_;
  const Clock::TimePoint since_;
  std::atomic<bool> live_{true};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool greeted_ = false;     // guarded by mu_
  std::thread::id greeter_;  // set before the handlers run
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Event reactions receive the connection the event is about: the new one
// for "CONNECTED", the lost one (or none, after a failed dial) for
// "DISCONNECTED".
struct PlozDaemonEventHandler {
  std::string EventName;
  std::function<void(const ConnectionPtr&)> Action;
};

// The two daemon logs: the console log (stdlog) and the service log; and
// the one-line state shown by the service manager (may be empty).
struct DaemonLogs {
  std::function<void(std::string_view)> std;
  ServiceLog* service = nullptr;
  std::function<void(std::string_view)> status;
};

struct ClientTiming {
  Clock::Duration recvTimeout = std::chrono::seconds(5);
  Clock::Duration writeStall = std::chrono::seconds(30);
};

class Client {
 public:
  Client(std::string address, Clock& clock, DaemonLogs logs, ClientTiming timing = {});
  ~Client();  // Stop()
  // Ends the live connection, cancels every wait and waits for the
  // client's tasks; no reconnection follows.
  void Stop();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Filled before the first Connect, only read afterwards.
  void RegisterEventHandler(PlozDaemonEventHandler handler);
  // Started beside the reader and the writer for every new connection.
  void SetKeepAlive(std::function<void(const ConnectionPtr&)> task);

  void RunHandlersForEvent(std::string_view name, const ConnectionPtr& conn);

  // Dials, starts the connection's tasks and runs the "CONNECTED"
  // handlers; a failed dial runs the "DISCONNECTED" handlers instead.
  void Connect();
  // Queues text + "\n" for conn's writer; true once the writer took it,
  // false at once when conn is dead or the deadline passed.
  bool Send(const ConnectionPtr& conn, std::string_view text,
            std::optional<Clock::TimePoint> deadline = std::nullopt);
  // The next line of conn, cleaned, or kTimedOut after the response
  // time-out (at once when conn is dead).
  [[nodiscard]] ErrorOr<std::string> Recv(const ConnectionPtr& conn);
  // The next raw line of conn, no time limit; nothing once conn is dead.
  std::optional<std::string> Take(const ConnectionPtr& conn);
  // Every white-space character removed.
  static std::string Clean(std::string_view text);
  // Ends conn (once: a second call, or a call for an old one, does
  // nothing) and runs the "DISCONNECTED" handlers, never before conn's
  // "CONNECTED" handlers have returned: the two events of one connection
  // are handled in order, whichever tasks notice them.
  void Disconnect(const ConnectionPtr& conn);

  // Runs task on a task of its own that the client waits for at the end;
  // an error, and task never runs, when no thread could be started.
  [[nodiscard]] std::optional<Error> Spawn(std::function<void()> task);
  // Waits until the deadline; false when the client is being stopped.
  bool SleepUntil(Clock::TimePoint deadline);
  bool stopping() const;

  Clock& clock() { return clock_; }
  const DaemonLogs& logs() const { return logs_; }
  std::string STATE() const;
  ConnectionPtr current() const;
  Clock::TimePoint LastConnectTime() const;
  // Nothing until a line was first taken or a "ping" handled.
  std::optional<Clock::TimePoint> LastRecvTime() const;
  void SetLastRecvTime(Clock::TimePoint t);

 private:
  [[nodiscard]] std::optional<Error> Listen(const ConnectionPtr& conn);
  void Read(ConnectionPtr conn);
  void Write(ConnectionPtr conn);
  void Connected(const ConnectionPtr& conn);
  void Disconnected(const ConnectionPtr& conn);
  void StdLog(std::string_view text) const;
  void ServiceInfo(std::string_view text) const;

  const std::string address_;
  Clock& clock_;
  const DaemonLogs logs_;
  const ClientTiming timing_;
  std::vector<PlozDaemonEventHandler> handlers_;
  std::function<void(const ConnectionPtr&)> keepAlive_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string state_;
  ConnectionPtr current_;
  uint64_t dials_ = 0;
  Clock::TimePoint lastConnect_{};
  std::optional<Clock::TimePoint> lastRecv_;
  bool stopping_ = false;
  int tasks_ = 0;
};

}  // namespace ploz
