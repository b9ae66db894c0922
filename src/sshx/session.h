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

// Called on the I/O thread for each block of output, while the caller still waits.
using Sink = std::function<void(std::string_view)>;

// One remote command from submission to its end. Fields under mu are shared by
// the caller, its input thread and the I/O thread; the rest belong to the I/O thread.
struct Command {
  std::string line;       // exactly what the exec request carries
  bool groupPrologue = true;  // false for the internal group kill
  Sink out, err;
  bool hasInput = false;

  std::mutex mu;
  std::condition_variable cv;
  std::string pending;        // input bytes not yet written to the channel
  bool inputEnd = false;
  bool abort = false;         // stop the remote command (context ended, input failed)
  bool ctxEnded = false;
  bool done = false;          // outcome below is final; no more output is delivered
  int exitCode = -1;
  std::optional<core::Error> error;

  // I/O thread only.
  enum class State { Opening, Starting, Running, Draining } state = State::Opening;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string errHead;         // stderr until the group-id line is recognised
  bool headDone = false;
  std::optional<long> pgid;
  bool eofSent = false;
  bool remoteClosed = false;
  bool gotExit = false;
  int exitStatus = -1;
  std::string exitSignal;
  bool killSent = false;
  bool groupKilled = false;
  long killPgid = 0;  // the internal group kill: its target and attempt
  int killAttempt = 0;
  core::Clock::time_point drainUntil{};
};

struct Client::Impl {
  std::string host;  // with port
  Logger log;

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  int wakeFd = -1;
  std::thread io;

  std::mutex mu;  // incoming, stopping, deadErr
  std::deque<std::shared_ptr<Command>> incoming;
  bool stopping = false;
  std::optional<core::Error> deadErr;  // set once the transport has failed or Close ran

  std::vector<std::shared_ptr<Command>> active;  // I/O thread only

  ~Impl();
  void start();
  void stop();
  void wake();
  // Runs the command to its end or to ctx's end. sinks may be empty.
  std::pair<int, core::Status> exec(const core::Ctx& ctx, const std::string& command, Source input, Sink out,
                                    Sink err);

 private:
  void loop();
  void takeIncoming();
  void service(Command& c);
  void startChannel(Command& c);
  void pumpInput(Command& c);
  void abortCommand(Command& c);
  void spawnGroupKill(long pgid, int attempt = 1);
  void retryGroupKill(Command& c);
  void finish(Command& c, int code, std::optional<core::Error> err);
  void release(Command& c);
  void failAll(const core::Error& why);
  bool reap(Command& c);  // true when the command can leave the active list
};

// The command line that runs `command` in a process group of its own and first
// tells the group id on stderr (see session.cpp).
std::string groupWrapped(const std::string& command);
// Parses the group-id line; nullopt when text is not one.
std::optional<long> parseGroupLine(std::string_view line);

}  // namespace sshx
