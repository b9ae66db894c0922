#pragma once
// The few socket calls that differ between Winsock and POSIX, for the dial and
// the I/O thread's wake-up.
#include <libssh/libssh.h>  // socket_t
#ifndef _WIN32
#include <poll.h>  // POLLIN, POLLOUT (Winsock has its own)
#endif

#include <string>

namespace sshx::sock {

inline constexpr socket_t kInvalid = static_cast<socket_t>(-1);

// Text of the last socket error of this thread (errno or WSAGetLastError).
int lastError();
std::string errorText(int err);
// Text of a getaddrinfo failure.
std::string lookupErrorText(int rc);
// Whether err says a non-blocking connect is still under way.
bool connectPending(int err);

// A TCP socket for family, non-blocking and not inherited by child processes.
socket_t openStream(int family, int protocol);
void closeSocket(socket_t s);
void shutdownBoth(socket_t s);
// Waits up to ms for events (POLLIN/POLLOUT) on s: >0 ready, 0 time-out, <0 error.
int waitFor(socket_t s, short events, int ms);
// Low delay and the dead-peer limit (TCP_USER_TIMEOUT, or TCP_MAXRT on Windows).
void tuneStream(socket_t s, unsigned deadAfterMs);

// Wakes a thread that waits in poll on readEnd(): wake() makes it readable,
// drain() empties it again. An eventfd where there is one, else a connected
// loopback socket pair.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return read_ != kInvalid; }
  socket_t readEnd() const { return read_; }
  void wake();
  void drain();

 private:
  socket_t read_ = kInvalid;
  socket_t write_ = kInvalid;
};

}  // namespace sshx::sock
