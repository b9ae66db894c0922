// The I/O thread of one connection and the caller's side of a command.
#include "sshx/session.h"

#include <algorithm>
#include <charconv>

#include "i18n/i18n.h"
#include "sshx/sockets.h"

namespace sshx {
namespace {

constexpr std::string_view kGroupTag = "\x1eveyra-pgid=";
constexpr size_t kInputHigh = size_t(1) << 20;  // input buffered ahead of the channel
constexpr size_t kInputChunk = 64 * 1024;
// After a cancel, how long to wait for the group id of a command that had not
// reported it yet; the id is the first thing a started command prints.
constexpr auto kDrainWait = std::chrono::seconds(3);
constexpr int kKillAttempts = 5;
// A released shell exits at once; past this its channel is given up.
constexpr auto kReleaseWait = std::chrono::seconds(5);
constexpr auto kKeepAliveEvery = std::chrono::seconds(5);

std::string sshError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown SSH error";
}

// libssh leaves its error text empty when the server answers a channel open
// with a failure; say what failed instead of "unknown SSH error".
core::Error channelError(ssh_session s) {
  const char* e = ssh_get_error(s);
  if (e && *e) return core::Error(e);
  return core::errorT("设备没有打开命令通道", "the device did not open a command channel");
}

int drainWake(socket_t, int, void* waker) {
  static_cast<sock::Waker*>(waker)->drain();
  return 0;
}

void deliver(Command& c, bool isErr, std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(c.mu);
  if (c.done) return;  // the caller has gone: late output is dropped
  if (c.captureCap && c.captured + bytes.size() > c.captureCap) {
    // Kept output has a bound; the command is stopped rather than the memory filled.
    c.done = true;
    c.abort = true;
    c.exitCode = -1;
    c.error = core::errorT("远端命令输出超过 %d MiB, 已停止", "the remote command's output exceeds %d MiB; stopped",
                           static_cast<int>(c.captureCap >> 20));
    c.cv.notify_all();
    return;
  }
  c.captured += bytes.size();
  const Sink& s = isErr ? c.err : c.out;
  if (s) s(bytes);
}

// Dropbear's note that root's home could not be entered (early in a boot, while
// /home is not mounted yet). It then runs the command in / all the same, and the
// scripts that care about /home say so in their own words: the note is no output
// of the command and would only reach the user as a raw server message.
bool serverChdirNote(std::string_view line) { return line.starts_with("Failed chdir '"); }

// stderr begins with the group-id line of the prologue; cut it out. Dropbear may
// write lines of its own before it: its chdir note is dropped, any other line
// passes through as the command's stderr, within a bound, so the group id and the
// release still work.
void takeStderr(Command& c, std::string_view bytes) {
  if (c.headDone) return deliver(c, true, bytes);
  c.errHead.append(bytes);
  constexpr size_t kForeignBound = 4096;
  for (;;) {
    std::string_view head = c.errHead;
    if (head.size() < kGroupTag.size() && kGroupTag.starts_with(head)) return;
    size_t nl = head.find('\n');
    bool ours = head.starts_with(kGroupTag);
    bool tooLong = ours ? (nl == std::string_view::npos && head.size() > 64)
                        : (c.errForeign + (nl == std::string_view::npos ? head.size() : nl + 1) > kForeignBound);
    if (tooLong) {
      c.headDone = true;
      std::string all = std::move(c.errHead);
      return deliver(c, true, all);
    }
    if (nl == std::string_view::npos) return;
    if (!ours) {
      std::string line(head.substr(0, nl + 1));
      c.errForeign += line.size();
      c.errHead.erase(0, nl + 1);
      if (!serverChdirNote(line)) deliver(c, true, line);
      continue;
    }
    c.pgid = parseGroupLine(head.substr(0, nl), &c.shellPid);
    c.headDone = true;
    std::string rest(head.substr(nl + 1));
    c.errHead.clear();
    return deliver(c, true, rest);
  }
}

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ud) {
  auto& c = *static_cast<Command*>(ud);
  std::string_view bytes(static_cast<const char*>(data), len);
  if (isStderr)
    takeStderr(c, bytes);
  else
    deliver(c, false, bytes);
  return static_cast<int>(len);
}
void onEof(ssh_session, ssh_channel, void* ud) { static_cast<Command*>(ud)->remoteEof = true; }
void onExitStatus(ssh_session, ssh_channel, int status, void* ud) {
  auto& c = *static_cast<Command*>(ud);
  c.gotExit = true;
  c.exitStatus = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* ud) {
  static_cast<Command*>(ud)->exitSignal = sig ? sig : "?";
}
void onClose(ssh_session, ssh_channel, void* ud) { static_cast<Command*>(ud)->remoteClosed = true; }

bool aborted(Command& c) {
  std::lock_guard lk(c.mu);
  return c.abort;
}

}  // namespace

// Dropbear signals only the shell it started, and nothing when a channel closes,
// so a cancelled command's children would live on. The command therefore runs in
// a session of its own (setsid) whose leader first reports its id on stderr, so a
// cancel can kill the whole group over a second channel. The shell Dropbear
// started is not in that group: it waits for the command, lets go of the output
// (the channel's end of data tells the client the command is over) and stays
// until the client releases it, then exits with the command's status. A command
// without input is released by the end of its standard input; one with input,
// whose end of input belongs to the command, by a TERM from a channel of its own
// (OpenSSH refuses signal requests for root's sessions). Where setsid is missing
// the command runs in a plain subshell and a cancel only releases it.
std::string groupWrapped(const std::string& command, bool withInput) {
  std::string in = withInput ? " <&3 3<&- &\n" : " </dev/null &\n";
  std::string s = "set -- " + shellQuote(command) + "\n";
  if (withInput) s += "exec 3<&0\n";
  s += "if command -v setsid >/dev/null 2>&1; then setsid \"${SHELL:-/bin/sh}\" -c "
       "'printf \"\\036veyra-pgid=%s:%s\\n\" \"$$\" \"$PPID\" >&2; eval \"$1\"' sh \"$1\"" + in +
       "else ( eval \"$1\" )" + in + "fi\n"
       "wait $!; s=$?\n";
  if (withInput)
    s += "exec 3<&-\n"
         "trap 'kill $b 2>/dev/null; exit $s' TERM\n"
         "exec >/dev/null 2>&1\n"
         "sleep 600 & b=$!\n"
         "wait $b\n";
  else
    s += "exec >/dev/null 2>&1\n"
         "read -r _\n";
  return s + "exit $s\n";
}

std::optional<long> parseGroupLine(std::string_view line, long* shell) {
  if (!line.starts_with(kGroupTag)) return std::nullopt;
  line.remove_prefix(kGroupTag.size());
  auto number = [](std::string_view t) -> std::optional<long> {
    long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v <= 1) return std::nullopt;
    return v;
  };
  size_t colon = line.find(':');
  auto pgid = number(line.substr(0, colon));
  if (!pgid) return std::nullopt;
  if (colon != std::string_view::npos) {
    auto sh = number(line.substr(colon + 1));
    if (!sh) return std::nullopt;
    if (shell) *shell = *sh;
  }
  return pgid;
}

Client::Impl::~Impl() { stop(); }

void Client::Impl::start() {
  waker = std::make_unique<sock::Waker>();
  ssh_set_blocking(session, 0);
  event = ssh_event_new();
  ssh_event_add_session(event, session);
  // Without a wake-up the loop still runs: new work waits for the next poll time-out.
  if (waker->ok()) ssh_event_add_fd(event, waker->readEnd(), POLLIN, drainWake, waker.get());
  lastTraffic = core::Clock::now();
  io = std::thread([this] { loop(); });
}

void Client::Impl::wake() {
  if (waker) waker->wake();
}

void releaseSession(ssh_session s) {
  socket_t none = SSH_INVALID_SOCKET;
  ssh_options_set(s, SSH_OPTIONS_FD, &none);  // refused as a value, but the hand-over is undone
  ssh_disconnect(s);
  ssh_free(s);
}

void Client::Impl::stop() {
  {
    std::lock_guard lk(mu);
    if (stopping) return;
    stopping = true;
    if (!deadErr) deadErr = core::Error(i18n::T("连接已关闭", "connection closed"));
  }
  wake();
  if (io.joinable()) io.join();
  if (event) {
    ssh_event_remove_session(event, session);
    if (waker->ok()) ssh_event_remove_fd(event, waker->readEnd());
    ssh_event_free(event);
    event = nullptr;
  }
  if (session) {
    releaseSession(session);
    session = nullptr;
  }
  waker.reset();
}

void Client::Impl::loop() {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    takeIncoming();
    for (size_t i = 0; i < active.size(); ++i) service(*active[i]);
    gate();
    std::erase_if(active, [](const std::shared_ptr<Command>& c) { return c->ch == nullptr; });
    keepAlive();
    bool waiting = !active.empty() || !queued.empty();
    int rc = ssh_event_dopoll(event, waiting ? 100 : 1000);
    if (rc == SSH_ERROR || !ssh_is_connected(session)) {
      core::Error why(i18n::T("连接已断开: ", "connection lost: ") + sshError(session));
      {
        std::lock_guard lk(mu);
        if (!deadErr) deadErr = why;
      }
      failAll(why);
      return;
    }
  }
  std::optional<core::Error> why;
  {
    std::lock_guard lk(mu);
    why = deadErr;
  }
  failAll(*why);
}

void Client::Impl::takeIncoming() {
  std::lock_guard lk(mu);
  for (auto& c : incoming) queued.push_back(std::move(c));
  incoming.clear();
}

// Releases go out only while no open awaits its exec's answer; opens only while
// no released shell is still exiting and no release is waiting its turn. A
// release channel (commands with input) is itself an open whose command ends a
// shell: it goes alone, when nothing else is opening or exiting.
void Client::Impl::gate() {
  auto waitsForRelease = [](const Command& c) {
    return c.ch && c.state == Command::State::Running && c.wantRelease && !c.releaseQueued;
  };
  if (opening == 0) {
    for (size_t i = 0; i < active.size(); ++i)
      if (waitsForRelease(*active[i]) && !active[i]->hasInput) sendRelease(*active[i]);
  }
  if (opening == 0 && exiting == 0) {
    for (size_t i = 0; i < active.size(); ++i) {
      if (!waitsForRelease(*active[i])) continue;
      openReleaseChannel(active[i]);
      break;
    }
  }
  bool releaseWaits = std::any_of(active.begin(), active.end(), [&](auto& c) { return waitsForRelease(*c); });
  if (releaseWaits || exiting > 0 || releasing) return;
  while (!queued.empty()) {
    auto c = std::move(queued.front());
    queued.pop_front();
    if (aborted(*c)) continue;  // cancelled before its channel opened: never starts
    openChannel(*c);
    if (!c->ch) continue;
    active.push_back(c);
    service(*c);  // sends the open request now
  }
}

void Client::Impl::openReleaseChannel(const std::shared_ptr<Command>& c) {
  c->releaseQueued = true;
  if (c->shellPid <= 1) {
    // No shell id (no setsid on the device): nothing can end that shell now; the
    // channel is given up and the shell leaves on its own time limit.
    finish(*c, -1, core::errorT("远端命令异常: %w", "remote command failed: %w",
                                core::Error(i18n::T("通道关闭但没有退出码", "the channel closed without an exit status"))));
    return release(*c);
  }
  auto r = std::make_shared<Command>();
  r->line = groupWrapped("kill -s TERM " + std::to_string(c->shellPid), false);
  r->done = true;  // nobody waits for it
  r->releaseOf = c;
  openChannel(*r);
  if (!r->ch) return released(*r, false);
  releasing = true;
  active.push_back(r);
  service(*r);
}

// The release channel's command is about to end its target's shell (ok), or
// the channel failed and the target is given up.
void Client::Impl::released(Command& r, bool ok) {
  releasing = false;
  auto c = r.releaseOf.lock();
  r.releaseOf.reset();
  if (!c || !c->ch) return;
  if (!ok) {
    finish(*c, -1, core::errorT("远端命令异常: %w", "remote command failed: %w",
                                core::Error(i18n::T("通道关闭但没有退出码", "the channel closed without an exit status"))));
    return release(*c);
  }
  c->state = Command::State::Releasing;
  c->releaseUntil = core::Clock::now() + kReleaseWait;
  ++exiting;
}

void Client::Impl::openChannel(Command& c) {
  c.ch = ssh_channel_new(session);
  if (!c.ch) {
    retryGroupKill(c);
    finish(c, -1, core::errorT("开 SSH 会话失败: %w", "failed to open SSH session: %w", core::Error(sshError(session))));
    return;
  }
  c.cb = {};
  ssh_callbacks_init(&c.cb);
  c.cb.userdata = &c;
  c.cb.channel_data_function = onData;
  c.cb.channel_eof_function = onEof;
  c.cb.channel_exit_status_function = onExitStatus;
  c.cb.channel_exit_signal_function = onExitSignal;
  c.cb.channel_close_function = onClose;
  ssh_set_channel_callbacks(c.ch, &c.cb);
  c.state = Command::State::Opening;
  ++opening;
}

void Client::Impl::service(Command& c) {
  using S = Command::State;
  if (!c.ch) return;
  if (c.state == S::Opening) {
    int rc = ssh_channel_open_session(c.ch);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      --opening;
      retryGroupKill(c);
      if (!c.releaseOf.expired()) released(c, false);
      finish(c, -1, core::errorT("开 SSH 会话失败: %w", "failed to open SSH session: %w", channelError(session)));
      return release(c);
    }
    // A command cancelled while its channel opened never starts; a channel
    // without a command has no shell whose exit could hurt.
    if (aborted(c)) {
      --opening;
      return release(c);
    }
    c.state = S::Starting;
  }
  if (c.state == S::Starting) {
    int rc = ssh_channel_request_exec(c.ch, c.line.c_str());
    if (rc == SSH_AGAIN) return;
    --opening;
    if (!c.releaseOf.expired()) released(c, rc == SSH_OK);
    if (rc != SSH_OK) {
      retryGroupKill(c);
      finish(c, -1,
             core::errorT("启动远端命令失败: %w", "failed to start remote command: %w", channelError(session)));
      return release(c);
    }
    c.state = S::Running;
  }
  if (c.state == S::Running) {
    bool stop = aborted(c);
    if (stop && c.drainUntil == core::Clock::time_point{}) c.drainUntil = core::Clock::now() + kDrainWait;
    if (stop && c.pgid && !c.killQueued) {
      queueGroupKill(*c.pgid);
      c.killQueued = true;
    }
    if (!stop) pumpInput(c);
    if (!c.ch) return;
    if (c.remoteClosed) {
      // The shell ended without being released (killed on the device): the
      // connection's rule could not hold for it; report what happened.
      std::string rest = std::move(c.errHead);
      deliver(c, true, rest);
      core::Error cause = c.exitSignal.empty()
                              ? core::Error(i18n::T("通道关闭但没有退出码", "the channel closed without an exit status"))
                              : core::Error(i18n::T("被信号终止: ", "killed by signal ") + c.exitSignal);
      if (c.gotExit && c.exitSignal.empty())
        finish(c, c.exitStatus, std::nullopt);
      else
        finish(c, -1, core::errorT("远端命令异常: %w", "remote command failed: %w", cause));
      return release(c);
    }
    // The command is over once its output has ended; a cancelled one also when
    // there is no group to kill or the group does not go in time.
    if (c.remoteEof || (stop && ((c.headDone && !c.pgid) || core::Clock::now() >= c.drainUntil)))
      c.wantRelease = true;
    return;
  }
  // Releasing: the shell's exit status closes the command.
  if (c.gotExit || c.remoteClosed || core::Clock::now() >= c.releaseUntil) {
    --exiting;
    if (!c.errHead.empty()) {
      std::string rest = std::move(c.errHead);
      deliver(c, true, rest);
    }
    if (c.gotExit && c.exitSignal.empty()) {
      finish(c, c.exitStatus, std::nullopt);
    } else {
      retryGroupKill(c);
      core::Error cause = !c.exitSignal.empty()
                              ? core::Error(i18n::T("被信号终止: ", "killed by signal ") + c.exitSignal)
                              : core::Error(i18n::T("通道关闭但没有退出码", "the channel closed without an exit status"));
      finish(c, -1, core::errorT("远端命令异常: %w", "remote command failed: %w", cause));
    }
    release(c);
  }
}

void Client::Impl::pumpInput(Command& c) {
  if (c.eofSent || !c.hasInput || c.remoteEof) return;
  std::string chunk;
  bool end;
  {
    std::lock_guard lk(c.mu);
    size_t room = std::min<size_t>(ssh_channel_window_size(c.ch), kInputChunk);
    size_t n = std::min(room, c.pending.size());
    chunk.assign(c.pending, 0, n);
    c.pending.erase(0, n);
    end = c.inputEnd && c.pending.empty();
  }
  if (!chunk.empty()) {
    int n = ssh_channel_write(c.ch, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n < 0) {
      finish(c, -1, core::errorT("远端命令异常: %w", "remote command failed: %w", core::Error(sshError(session))));
      std::lock_guard lk(c.mu);
      c.abort = true;
      return;
    }
    std::lock_guard lk(c.mu);
    if (static_cast<size_t>(n) < chunk.size()) {
      c.pending.insert(0, chunk, static_cast<size_t>(n));
      end = false;
    }
    c.cv.notify_all();  // room for the input thread
  }
  if (end) {
    ssh_channel_send_eof(c.ch);
    c.eofSent = true;
  }
}

void Client::Impl::sendRelease(Command& c) {
  if (!c.eofSent) ssh_channel_send_eof(c.ch);
  c.eofSent = true;
  c.state = Command::State::Releasing;
  c.releaseUntil = core::Clock::now() + kReleaseWait;
  ++exiting;
}

void Client::Impl::queueGroupKill(long pgid, int attempt) {
  auto k = std::make_shared<Command>();
  k->killPgid = pgid;
  k->killAttempt = attempt;
  k->line = groupWrapped("kill -s KILL -- -" + std::to_string(pgid) + " 2>/dev/null", false);
  k->done = true;  // nobody waits for it
  queued.push_back(std::move(k));
}

// A kill whose channel failed is repeated on a new channel rather than leaving
// the group alive.
void Client::Impl::retryGroupKill(Command& c) {
  if (c.killPgid > 0 && c.killAttempt < kKillAttempts) queueGroupKill(c.killPgid, c.killAttempt + 1);
}

void Client::Impl::finish(Command& c, int code, std::optional<core::Error> err) {
  std::lock_guard lk(c.mu);
  if (!c.done) {
    c.done = true;
    c.exitCode = code;
    c.error = std::move(err);
  }
  c.cv.notify_all();
}

void Client::Impl::release(Command& c) {
  if (!c.ch) return;
  // No callback may reach the Command once the channel is handed back to libssh.
  ssh_remove_channel_callbacks(c.ch, &c.cb);
  ssh_channel_free(c.ch);  // sends the close when still open
  c.ch = nullptr;
}

void Client::Impl::failAll(const core::Error& why) {
  std::deque<std::shared_ptr<Command>> waiting;
  {
    std::lock_guard lk(mu);
    waiting.swap(incoming);
  }
  for (auto& c : queued) waiting.push_back(std::move(c));
  queued.clear();
  for (auto& c : waiting)
    finish(*c, -1, core::errorT("开 SSH 会话失败: %w", "failed to open SSH session: %w", why));
  for (auto& c : active) {
    finish(*c, -1, core::errorT("远端命令异常: %w", "remote command failed: %w", why));
    if (c->ch) {
      ssh_remove_channel_callbacks(c->ch, &c->cb);
      ssh_channel_free(c->ch);
      c->ch = nullptr;
    }
  }
  active.clear();
}

// A link that died silently (a pulled cable) shows no error until something is
// sent: after a quiet spell an SSH ignore message goes out, and the socket's
// user timeout turns its missing acknowledgement into a transport error.
void Client::Impl::keepAlive() {
  auto now = core::Clock::now();
  if (now - lastTraffic < kKeepAliveEvery) return;
  lastTraffic = now;
  ssh_send_ignore(session, "");
}

namespace {
void pumpSource(Client::Impl& impl, Command& c, Source& src) {
  std::vector<char> buf(kInputChunk);
  for (;;) {
    {
      std::unique_lock lk(c.mu);
      c.cv.wait(lk, [&] { return c.pending.size() < kInputHigh || c.done; });
      if (c.done) return;
    }
    auto r = src(buf.data(), buf.size());
    {
      std::lock_guard lk(c.mu);
      if (!r) {
        if (!c.done) {
          c.done = true;
          c.abort = true;
          c.exitCode = -1;
          c.error = r.error();
        }
        c.cv.notify_all();
        break;
      }
      if (*r == 0) {
        c.inputEnd = true;
        break;
      }
      c.pending.append(buf.data(), *r);
    }
    impl.wake();
  }
  impl.wake();
}
}  // namespace

std::pair<int, core::Status> Client::Impl::exec(const core::Ctx& ctx, const std::string& command, Source input,
                                                Sink out, Sink err, size_t cap) {
  if (auto e = ctx->err()) return {-1, core::fail(*e)};
  auto c = std::make_shared<Command>();
  c->hasInput = static_cast<bool>(input);
  c->line = groupWrapped(command, c->hasInput);
  c->out = std::move(out);
  c->err = std::move(err);
  c->captureCap = cap;
  {
    std::lock_guard lk(mu);
    if (deadErr)
      return {-1, core::fail(core::errorT("开 SSH 会话失败: %w", "failed to open SSH session: %w", *deadErr))};
    incoming.push_back(c);
  }
  wake();

  std::thread pump;
  if (input) pump = std::thread([this, c, src = std::move(input)]() mutable { pumpSource(*this, *c, src); });
  auto handle = ctx->onDone([c] {
    std::lock_guard lk(c->mu);
    c->ctxEnded = true;
    c->cv.notify_all();
  });

  std::pair<int, core::Status> res;
  bool cancelled = false;
  {
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&] { return c->done || c->ctxEnded; });
    if (!c->done) {
      // From here on the I/O thread delivers nothing to this caller's sinks.
      c->done = true;
      c->abort = true;
      cancelled = true;
      res = {-1, core::fail(ctx->err().value_or(core::Context::canceledError()))};
    } else {
      res = {c->exitCode, c->error ? core::Status(core::fail(*c->error)) : core::Status{}};
    }
    c->cv.notify_all();
  }
  ctx->removeOnDone(handle);
  if (cancelled || c->abort) wake();
  // The input thread ends after its current read; the source may refer to the
  // caller's objects, so it must not outlive this call.
  if (pump.joinable()) pump.join();
  return res;
}

}  // namespace sshx
