#pragma once
// Inside the remote shell: one libssh session per Client, owned after the login by
// a single I/O thread that drives every channel. libssh sessions are not
// thread-safe, so callers never touch libssh; they hand a Command to the thread
// and wait for its outcome or for their context to end.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sshx/client.h"
#include "sshx/sockets.h"

namespace sshx {

class Signer {
 public:
  explicit Signer(ssh_key key) : key_(key) {}
  ~Signer() { ssh_key_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ssh_key key() const { return key_; }

 private:
  ssh_key key_;
};

// Disconnects and frees a session. The socket was handed to libssh, which since
// 0.10 leaves such a socket open; giving it up first makes libssh close it (once,
// whether or not a failed handshake already did).
void releaseSession(ssh_session s);

// Called on the I/O thread for each block of output, while the caller still waits.
using Sink = std::function<void(std::string_view)>;

// One remote command from submission to its end. Fields under mu are shared by
// the caller, its input thread and the I/O thread; the rest belong to the I/O thread.
struct Command {
  std::string line;       // exactly what the exec request carries
  Sink out, err;
  bool hasInput = false;
  size_t captureCap = 0;  // bytes of output kept before the command is stopped; 0: no limit

  std::mutex mu;
  std::condition_variable cv;
  std::string pending;        // input bytes not yet written to the channel
  bool inputEnd = false;
  bool abort = false;         // stop the remote command (context ended, input failed, output cap)
  bool ctxEnded = false;
  bool done = false;          // outcome below is final; no more output is delivered
  int exitCode = -1;
  std::optional<core::Error> error;
  size_t captured = 0;        // bytes handed to the sinks

  // I/O thread only.
  enum class State { Queued, Opening, Starting, Running, Releasing } state = State::Queued;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string errHead;         // stderr until the group-id line is recognised
  bool headDone = false;
  size_t errForeign = 0;       // bytes of the server's own lines passed on before it
  std::optional<long> pgid;
  bool eofSent = false;
  bool remoteEof = false;      // the command ended and its output is all here
  bool remoteClosed = false;
  bool gotExit = false;
  int exitStatus = -1;
  std::string exitSignal;
  bool killQueued = false;
  bool wantRelease = false;
  bool releaseQueued = false;     // a release channel is on its way (commands with input)
  long shellPid = 0;              // the waiting shell, from the group line
  std::weak_ptr<Command> releaseOf;  // set on a release channel: whose shell it ends
  core::Clock::time_point drainUntil{};    // cancelled: give up waiting for the group's end
  core::Clock::time_point releaseUntil{};  // released: give up waiting for the shell's exit
  long killPgid = 0;  // the internal group kill: its target and attempt
  int killAttempt = 0;
};

// Dropbear (2022.82 up to 2024.85) drops the whole connection when one of the
// session's children exits while another channel is open but its exec request is
// not yet handled. So every command's server-side shell outlives the command and
// exits only when released, and the I/O thread never lets a release and a channel
// open overlap: opens wait while a released shell has not reported its exit, and
// releases wait while an open has not had its exec answered.
struct Client::Impl {
  std::string host;  // with port
  Logger log;

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::unique_ptr<sock::Waker> waker;  // ends the I/O thread's wait when work arrives
  int sockFd = -1;
  std::thread io;

  std::mutex mu;  // incoming, stopping, deadErr
  std::deque<std::shared_ptr<Command>> incoming;
  bool stopping = false;
  std::optional<core::Error> deadErr;  // set once the transport has failed or Close ran

  // I/O thread only.
  std::deque<std::shared_ptr<Command>> queued;   // waiting for the gate to open
  std::vector<std::shared_ptr<Command>> active;  // with a channel
  int opening = 0;   // channels between open and the exec's answer
  int exiting = 0;   // released shells whose exit is not yet reported
  bool releasing = false;  // a release channel is between its open and its exec's answer
  core::Clock::time_point lastTraffic{};

  ~Impl();
  void start();
  void stop();
  void wake();
  // Runs the command to its end or to ctx's end. sinks may be empty; cap limits
  // the output handed to them (0: none).
  std::pair<int, core::Status> exec(const core::Ctx& ctx, const std::string& command, Source input, Sink out,
                                    Sink err, size_t cap = 0);

 private:
  void loop();
  void takeIncoming();
  void gate();
  void service(Command& c);
  void openChannel(Command& c);
  void pumpInput(Command& c);
  void sendRelease(Command& c);
  void openReleaseChannel(const std::shared_ptr<Command>& c);
  void released(Command& r, bool ok);
  void queueGroupKill(long pgid, int attempt = 1);
  void retryGroupKill(Command& c);
  void finish(Command& c, int code, std::optional<core::Error> err);
  void release(Command& c);
  void failAll(const core::Error& why);
  void keepAlive();
};

// The command line that runs `command` in a process group of its own, first
// telling the group id on stderr, under a shell that waits to be released (see
// session.cpp). withInput: the command reads the channel's input.
std::string groupWrapped(const std::string& command, bool withInput = false);
// Parses the group-id line; nullopt when text is not one.
// The line may also name the waiting shell ("=GROUP:SHELL"); *shell gets it.
std::optional<long> parseGroupLine(std::string_view line, long* shell = nullptr);

}  // namespace sshx
