// The control connection: dialling, LF framing, the reader and writer tasks
// and the two line queues of every connection, the connection state and the
// "CONNECTED" / "DISCONNECTED" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "daemon/clock.h"
#include "daemon/event_names.h"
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
  // Returns once the connection is dead, whoever ended it.
  void AwaitEnd();

  const int fd_;
  const uint64_t serial_;
  Clock& clock_;
  const Clock::TimePoint since_;
  // Read without the lock by every task of the connection; End() changes
  // it under the lock, so that a waiter that saw it true is woken.
  std::atomic<bool> live_{true};
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  bool greeted_ GUARDED_BY(mu_) = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Event reactions receive the connection the event is about: the new one
// for "CONNECTED", the lost one (or none, after a failed dial) for
// "DISCONNECTED".
struct PlozDaemonEventHandler {
  DaemonEvent EventName;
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

  // Filled before Run, only read afterwards.
  void RegisterEventHandler(PlozDaemonEventHandler handler);
  // Started beside the reader and the writer for every new connection.
  void SetKeepAlive(std::function<void(const ConnectionPtr&)> task);

  void RunHandlersForEvent(DaemonEvent name, const ConnectionPtr& conn);

  // The dial loop, on the calling task until the client is stopped or no
  // reaction asks for another dial: dials; on success starts the
  // connection's tasks, runs the "CONNECTED" handlers and waits until the
  // connection ends, whichever task ends it; then runs the "DISCONNECTED"
  // handlers (also after a failed dial), waits until the time one of them
  // asked for with RedialAt, and dials again. Every event runs here, one
  // after the other, so a connection's "DISCONNECTED" reactions always
  // see what its "CONNECTED" ones did, and no wait runs on a task of a
  // dead connection. One frame, however many dials fail.
  void Run();
  // Called by a "DISCONNECTED" reaction: the next dial at due. Without
  // it, Run returns after the reactions.
  void RedialAt(Clock::TimePoint due);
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
  // nothing); the dial loop then runs the "DISCONNECTED" handlers, once
  // conn's "CONNECTED" handlers have returned.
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
  // One dial; the live connection, or nothing when the dial failed, its
  // tasks could not start or the client is being stopped.
  ConnectionPtr Connect();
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
  // Set before Run and only read afterwards: no lock.
  std::vector<PlozDaemonEventHandler> handlers_;
  std::function<void(const ConnectionPtr&)> keepAlive_;

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::string state_ GUARDED_BY(mu_);
  ConnectionPtr current_ GUARDED_BY(mu_);
  uint64_t dials_ GUARDED_BY(mu_) = 0;
  Clock::TimePoint lastConnect_ GUARDED_BY(mu_){};
  std::optional<Clock::TimePoint> lastRecv_ GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> redialAt_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int tasks_ GUARDED_BY(mu_) = 0;
};

}  // namespace ploz
