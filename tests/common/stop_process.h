#pragma once
// Ends a server a test started. Dropbear (and other daemons) only set a flag in
// their SIGTERM handler: a signal that lands just before they sleep in select()
// with no timeout is never acted on, and an unbounded waitpid then hangs the test.
// So: SIGTERM, a bounded grace, then SIGKILL.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace testutil {

inline void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace testutil
