/*
 * Implements the calls of sockets.h twice, over Winsock and over POSIX, chosen by _WIN32. Both
 * give non-blocking stream sockets that child processes do not inherit, readable error text, a
 * wait on one socket, and a Waker whose read end becomes readable after wake() and is emptied by
 * drain(). On Windows, each call that creates a socket first runs startWinsock, so WSAStartup runs
 * once per process. The POSIX Waker is a single eventfd, so write_ stays kInvalid there.
 */
#include "sshx/sockets.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace sshx::sock {

#ifdef _WIN32
namespace {
void startWinsock() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single WSAStartup; its result is not
  // checked.
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}
}  // namespace

int lastError() { return WSAGetLastError(); }

std::string errorText(int err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    // The first call, with no buffer, returns the UTF-8 length and the second fills a string of
    // that size; n excludes the terminator, so out has no trailing NUL.
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    // Strips the trailing line break, spaces and final period of system messages so the text fits
    // inside a sentence.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
  }
  if (buf) LocalFree(buf);
  return out.empty() ? "socket error " + std::to_string(err) : out;
}

// getaddrinfo answers with Winsock error codes here.
std::string lookupErrorText(int rc) { return errorText(rc); }

bool connectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

socket_t openStream(int family, int protocol) {
  startWinsock();
  SOCKET s = WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalid;
  u_long on = 1;
  // The error is saved and restored around closesocket so that lastError() reports the ioctlsocket
  // failure, not the close.
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    WSASetLastError(e);
    return kInvalid;
  }
  return s;
}

void closeSocket(socket_t s) {
  if (s != kInvalid) closesocket(s);
}

void shutdownBoth(socket_t s) { ::shutdown(s, SD_BOTH); }

int waitFor(socket_t s, short events, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  return WSAPoll(&p, 1, ms);
}

void tuneStream(socket_t s, unsigned deadAfterMs) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef TCP_MAXRT
  // Rounds up to whole seconds: 1500 ms gives 2 and 1 ms gives 1, so a nonzero limit never becomes
  // 0.
  DWORD secs = (deadAfterMs + 999) / 1000;
  setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&secs), sizeof secs);
#else
  (void)deadAfterMs;
#endif
}

// Winsock has no pipe that poll accepts: a TCP pair on loopback. The accepted end
// must be the one this side connected, not some other local program that raced
// to the listening port.
Waker::Waker() {
  startWinsock();
  SOCKET lst = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (lst == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET w = INVALID_SOCKET, r = INVALID_SOCKET;
  // a has port 0, so bind picks a free loopback port, and getsockname writes it back into a for
  // the connect.
  if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lst, 1) == 0 &&
      getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    w = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (w != INVALID_SOCKET && connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in mine{}, peer{};
      int ml = sizeof mine, pl = sizeof peer;
      getsockname(w, reinterpret_cast<sockaddr*>(&mine), &ml);
      r = accept(lst, reinterpret_cast<sockaddr*>(&peer), &pl);
      // Any accepted peer other than w's own local address and port is closed, which leaves the
      // Waker not ok().
      if (r != INVALID_SOCKET &&
          (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)) {
        closesocket(r);
        r = INVALID_SOCKET;
      }
    }
  }
  closesocket(lst);
  u_long on = 1;
  // On any failure both ends are closed and read_ stays kInvalid, so ok() returns false.
  if (r == INVALID_SOCKET || ioctlsocket(r, FIONBIO, &on) != 0 || ioctlsocket(w, FIONBIO, &on) != 0) {
    if (r != INVALID_SOCKET) closesocket(r);
    if (w != INVALID_SOCKET) closesocket(w);
    return;
  }
  BOOL one = TRUE;
  // Sends the one wake byte at once instead of holding it to coalesce.
  setsockopt(w, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  read_ = r;
  write_ = w;
}

Waker::~Waker() {
  closeSocket(read_);
  closeSocket(write_);
}

void Waker::wake() {
  // A full send buffer already means a pending wake-up.
  if (write_ != kInvalid) (void)send(write_, "x", 1, 0);
}

void Waker::drain() {
  char buf[64];
  // The socket is non-blocking, so the loop ends when recv would block (-1) or the peer has closed
  // (0).
  while (recv(read_, buf, sizeof buf, 0) > 0) {
  }
}
#else
int lastError() { return errno; }
std::string errorText(int err) { return std::strerror(err); }
std::string lookupErrorText(int rc) { return gai_strerror(rc); }
bool connectPending(int err) { return err == EINPROGRESS; }

socket_t openStream(int family, int protocol) {
  // The flags make the socket non-blocking and close-on-exec in the same call that creates it.
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void closeSocket(socket_t s) {
  if (s >= 0) ::close(s);
}

void shutdownBoth(socket_t s) { ::shutdown(s, SHUT_RDWR); }

int waitFor(socket_t s, short events, int ms) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, ms);
}

void tuneStream(socket_t s, unsigned deadAfterMs) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &deadAfterMs, sizeof deadAfterMs);
}

// One descriptor serves as both ends; wake() writes to it and the poller reads it.
Waker::Waker() { read_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Waker::~Waker() { closeSocket(read_); }

void Waker::wake() {
  uint64_t one = 1;
  // Each write adds 1 to the eventfd counter, so repeated wakes before a drain still leave a
  // single readable state.
  if (read_ >= 0) (void)!::write(read_, &one, sizeof one);
}

void Waker::drain() {
  uint64_t v;
  // One read returns the whole counter and resets it to zero; the next read fails with EAGAIN and
  // ends the loop.
  while (::read(read_, &v, sizeof v) > 0) {
  }
}
#endif

}  // namespace sshx::sock
