// Socket helpers of the plain-TCP endpoints (test servers, control server).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin {

// Opens a listening TCP socket on addr:port (port 0: any free port) into
// *fd. rcvbuf > 0 shrinks the receive buffer of accepted connections. A port
// that is taken fails with kAddressInUse and a port the process may not bind
// with kPermissionDenied, so that callers can fall back to another port;
// every other failure carries kListen. backlog is the queue of connections
// not yet accepted (the kernel caps it at net.core.somaxconn).
[[nodiscard]] std::optional<ploz::Error> ListenTcp(const std::string& addr, int port, int rcvbuf,
                                                   int* fd, int backlog = 512);
int BoundPort(int fd);
// Non-blocking listening sockets on every address at one port (port 0: one
// free port for all), into *fds in the order of addresses, all or none. A
// port picked here that another program holds on a later address is picked
// again.
[[nodiscard]] std::optional<ploz::Error> ListenOnEvery(const std::vector<std::string>& addresses,
                                                       int port, int rcvbuf, int backlog,
                                                       std::vector<int>* fds);

// Whether addr (an IP literal) is an address of this host: one a socket can
// be bound to. A test server on any other address runs on another host.
bool IsLocalAddress(const std::string& addr);

// Raises the soft limit of open files to the hard one, so that a server of
// many connections is bounded by what the system allows, not by the default
// of 1024. Returns the soft limit now in force.
uint64_t RaiseOpenFilesLimit();
// The soft limit of open files now in force.
uint64_t OpenFilesLimit();

void SetTimeouts(int fd, int recvSeconds, int sendSeconds);
// Kernel pacing of everything sent on fd, in bytes per second.
bool SetPacingRate(int fd, uint64_t bytesPerSecond);

// Sends all n bytes; false when the peer is gone or the send timed out.
bool SendAll(int fd, const void* data, size_t n, bool more = false);
// Sends n bytes from a file holding fileSize bytes, wrapping around at its end.
bool SendFromFile(int fd, int file, uint64_t fileSize, uint64_t n);
// Receives at most n bytes and drops them without copying them out.
ssize_t RecvDiscard(int fd, size_t n);

// An anonymous in-memory file of size bytes of filler, for sending bodies
// with sendfile. -1 on failure.
int MakeFillerFile(uint64_t size);

}  // namespace standin
