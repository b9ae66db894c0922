// Dial and the command primitives.
#include "sshx/client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "i18n/i18n.h"
#include "platform/platform.h"
#include "sshx/hostkeys.h"
#include "sshx/session.h"
#include "sshx/sockets.h"

namespace sshx {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// What Run keeps of a command's output, both streams together: the probe and
// the store query need kilobytes; a runaway command must not fill the memory.
constexpr size_t kCaptureCap = size_t(16) << 20;
// A dead link shows once sent data stays unacknowledged this long (the I/O
// thread sends something every few seconds).
constexpr unsigned kUserTimeoutMs = 20'000;
constexpr const char* kHostKeyOrder =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-rsa";

std::mutex gSignersMu;
std::vector<SignerPtr> gSigners;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// "host:port", "[v6]:port" or a bare IPv6 literal (all colons, no port: 22).
std::pair<std::string, std::string> splitAddress(const std::string& addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string::npos) {
      std::string port = addr.size() > close + 2 && addr[close + 1] == ':' ? addr.substr(close + 2) : "22";
      return {addr.substr(1, close - 1), port};
    }
  }
  size_t colon = addr.rfind(':');
  if (addr.find(':') != colon) return {addr, "22"};
  return {addr.substr(0, colon), addr.substr(colon + 1)};
}

core::Error sysError(int err) { return core::Error(sock::errorText(err)); }

// A port is a decimal number from 1 to 65535; anything else is refused before
// dialling (the resolver would wrap a large one or answer in its own jargon).
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int v = 0;
  std::from_chars(port.data(), port.data() + port.size(), v);
  return v >= 1 && v <= 65535;
}

bool shellIdentifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_') || c > 0x7f) return false;
  return true;
}

// A TCP connection within the connect timeout and the context.
core::Result<socket_t> tcpConnect(const core::Ctx& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return core::fail(core::Error(sock::lookupErrorText(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  auto until = core::Clock::now() + kConnectTimeout;
  if (auto d = ctx->deadline(); d && *d < until) until = *d;
  core::Error last("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    socket_t fd = sock::openStream(ai->ai_family, ai->ai_protocol);
    if (fd == sock::kInvalid) {
      last = sysError(sock::lastError());
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (rc != 0 && !sock::connectPending(sock::lastError())) {
      last = sysError(sock::lastError());
      sock::closeSocket(fd);
      continue;
    }
    while (rc != 0) {
      if (auto e = ctx->err()) {
        sock::closeSocket(fd);
        return core::fail(*e);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - core::Clock::now()).count();
      if (left <= 0) {
        sock::closeSocket(fd);
        return core::fail(core::Error("i/o timeout"));
      }
      int n = sock::waitFor(fd, POLLOUT, static_cast<int>(std::min<long long>(left, 50)));
      if (n <= 0) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
      if (soerr != 0) {
        last = sysError(soerr);
        sock::closeSocket(fd);
        fd = sock::kInvalid;
        break;
      }
      rc = 0;
    }
    if (fd != sock::kInvalid) {
      // Small request/answer packets must not wait for the peer's delayed ack.
      sock::tuneStream(fd, kUserTimeoutMs);
      return fd;
    }
  }
  return core::fail(last);
}

std::vector<SignerPtr> localKeys() {
  std::vector<SignerPtr> out;
  std::string home = platform::homeDir();
  if (home.empty()) return out;
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
    std::string path = (std::filesystem::path(home) / ".ssh" / name).string();
    if (::access(path.c_str(), R_OK) != 0) continue;
    ssh_key key = nullptr;
    // No passphrase and no prompt: a protected key is skipped.
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK && key)
      out.push_back(std::make_shared<Signer>(key));
  }
  return out;
}

// Shuts the socket down when the context ends, which wakes a blocked handshake.
struct SocketGuard {
  std::mutex mu;
  socket_t fd = sock::kInvalid;
  void shut() {
    std::lock_guard lk(mu);
    if (fd != sock::kInvalid) sock::shutdownBoth(fd);
  }
  void forget() {
    std::lock_guard lk(mu);
    fd = sock::kInvalid;
  }
};

enum class Auth { Ok, Refused, Failed };

Auth authenticate(ssh_session s, const std::vector<SignerPtr>& signers, const std::string& password) {
  for (const auto& sg : signers) {
    int rc = ssh_userauth_publickey(s, nullptr, sg->key());
    if (rc == SSH_AUTH_SUCCESS) return Auth::Ok;
    if (rc == SSH_AUTH_ERROR) return Auth::Failed;
  }
  if (!password.empty()) {
    int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return Auth::Ok;
    if (rc == SSH_AUTH_ERROR) return Auth::Failed;
  }
  return Auth::Refused;
}

}  // namespace

void SetExtraSigners(std::vector<SignerPtr> signers) {
  std::lock_guard lk(gSignersMu);
  gSigners = std::move(signers);
}

std::vector<SignerPtr> ExtraSigners() {
  std::lock_guard lk(gSignersMu);
  return gSigners;
}

core::Result<std::shared_ptr<Client>> Client::Dial(const core::Ctx& outer, const std::string& host,
                                                   const std::string& password, Logger log, DialOptions opts) {
  initLibrary();
  std::string addr = host.find(':') == std::string::npos ? host + ":22" : host;
  std::vector<SignerPtr> signers = ExtraSigners();
  for (auto& k : localKeys()) signers.push_back(std::move(k));
  if (signers.empty() && password.empty())
    return core::fail(core::Error(i18n::T("请填写 SSH 密码 (设备上 设置 → 帮助 → 版权与许可 最底部)",
                                          "Enter the SSH password (on the device: Settings → Help → Copyrights and "
                                          "licenses, at the bottom)")));
  if (!log) log = [](std::string_view) {};
  auto [hostName, port] = splitAddress(addr);
  if (!validPort(port))
    return core::fail(core::errorT("端口 \"%s\" 无效 (%s): 须为 1 到 65535 之间的数字",
                                   "invalid port \"%s\" in %s: it must be a number from 1 to 65535", port, addr));

  // The dial's own time limit runs in two stretches around the host-key check,
  // so a user who takes a while to read the fingerprints is not timed out.
  auto budgetEnd = opts.timeout.count() > 0 ? std::optional(core::Clock::now() + opts.timeout) : std::nullopt;
  auto phase = [&](core::Clock::duration shift) {
    if (!budgetEnd) return core::Context::withCancel(outer);
    *budgetEnd += shift;
    return core::Context::withDeadline(outer, *budgetEnd);
  };
  auto [ctx, endPhase] = phase({});
  struct EndPhase {
    core::CancelFn& fn;
    ~EndPhase() { fn(); }
  } endPhaseGuard{endPhase};

  auto fd = tcpConnect(ctx, hostName, port);
  if (!fd) return core::fail(core::errorT("连不上 %s: %w", "Cannot reach %s: %w", addr, fd.error()));

  ssh_session s = ssh_new();
  if (!s) {
    sock::closeSocket(*fd);
    return core::fail(core::errorT("SSH 握手失败: %w", "SSH handshake failed: %w", core::Error("out of memory")));
  }
  int verbosity = SSH_LOG_NOLOG;
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the user's ssh config must not change the login
  ssh_options_set(s, SSH_OPTIONS_HOST, hostName.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT_STR, port.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, "root");
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyOrder);
  ssh_options_set(s, SSH_OPTIONS_FD, &*fd);
  if (auto left = ctx->remaining()) {
    // libssh's own limit is only a backstop a second behind the context's deadline,
    // which shuts the socket first; otherwise the two raced and a deadline could
    // come back as a plain libssh time-out.
    auto backstop = *left + std::chrono::seconds(1);
    long usec = std::max<long>(1, std::chrono::duration_cast<std::chrono::microseconds>(backstop).count());
    long sec = usec / 1'000'000;
    usec %= 1'000'000;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  }

  auto guard = std::make_shared<SocketGuard>();
  guard->fd = *fd;
  auto handle = ctx->onDone([guard] { guard->shut(); });
  auto fail = [&](core::Error e) -> core::Result<std::shared_ptr<Client>> {
    ctx->removeOnDone(handle);
    guard->forget();
    releaseSession(s);
    return core::fail(std::move(e));
  };
  auto handshakeError = [&](core::Error cause) {
    if (auto e = ctx->err()) cause = *e;  // the deadline, not the torn socket, is the reason
    return core::errorT("SSH 握手失败: %w", "SSH handshake failed: %w", cause);
  };

  if (ssh_connect(s) != SSH_OK) return fail(handshakeError(core::Error(ssh_get_error(s))));
  // Nothing is sent while the user decides: the socket is left alone and the
  // time taken is added to the dial's limit.
  ctx->removeOnDone(handle);
  auto asked = core::Clock::now();
  if (auto st = checkHostKey(s, hostName, port, addr, log); !st) return fail(st.error());
  if (auto e = ctx->err(); e && !e->is(core::ErrorKind::DeadlineExceeded)) return fail(handshakeError(*e));
  endPhase();
  std::tie(ctx, endPhase) = phase(core::Clock::now() - asked);
  handle = ctx->onDone([guard] { guard->shut(); });
  if (auto e = ctx->err()) return fail(handshakeError(*e));
  switch (authenticate(s, signers, password)) {
    case Auth::Ok:
      break;
    case Auth::Refused:
      if (auto e = ctx->err()) return fail(handshakeError(*e));
      // No password was typed: it is the key that the device refused.
      if (password.empty()) return fail(KeyRefusedError());
      return fail(BadPasswordError());
    case Auth::Failed:
      return fail(handshakeError(core::Error(ssh_get_error(s))));
  }
  ctx->removeOnDone(handle);
  guard->forget();
  if (auto e = ctx->err()) return fail(handshakeError(*e));

  auto impl = std::make_unique<Impl>();
  impl->host = addr;
  impl->log = log;
  impl->session = s;
  impl->start();
  log(i18n::T("已连接 ", "Connected to ") + addr);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { impl_->stop(); }

core::Status Client::Close() {
  impl_->stop();
  return {};
}

std::string Client::Host() const { return impl_->host; }
const Logger& Client::logger() const { return impl_->log; }

std::pair<Result, core::Status> Client::Run(const core::Ctx& ctx, const std::string& command) {
  Result r;
  auto [code, st] = impl_->exec(
      ctx, command, {}, [&r](std::string_view b) { r.Stdout.append(b); },
      [&r](std::string_view b) { r.Stderr.append(b); }, kCaptureCap);
  r.ExitCode = code;
  return {std::move(r), std::move(st)};
}

core::Status Client::RunLogged(const core::Ctx& ctx, const std::string& command, Source input) {
  // One line buffer per stream: a progress line on stdout and an error on
  // stderr arrive interleaved and must not be glued into one line.
  LineWriter out(impl_->log), err(impl_->log);
  auto [code, st] = impl_->exec(
      ctx, command, std::move(input), [&out](std::string_view b) { out.Write(b); },
      [&err](std::string_view b) { err.Write(b); });
  out.flush();
  err.flush();
  if (!st) return st;
  if (code != 0) return core::fail(core::errorT("远端命令退出码 %d", "remote command exited with code %d", code));
  return {};
}

core::Status Client::RunScript(const core::Ctx& ctx, const std::string& script,
                               const std::map<std::string, std::string>& env) {
  std::string line;
  for (const auto& [k, v] : env) {
    // The name goes into the command line as it is: only a shell identifier may.
    if (!shellIdentifier(k))
      return core::fail(core::errorT("环境变量名无效: %s", "invalid environment variable name: %s", k));
    line += k + "=" + shellQuote(v) + " ";
  }
  line += "bash -s";
  return RunLogged(ctx, line, fromString(script));
}

core::Status Client::StreamTar(const core::Ctx& ctx, Source input, const std::string& command) {
  return RunLogged(ctx, "sh -c " + shellQuote(command), std::move(input));
}

core::Status Client::WriteFile(const core::Ctx& ctx, const std::string& path, Source input, const std::string& mode) {
  if (!path.starts_with('/'))
    return core::fail(core::errorT("设备路径必须是绝对路径: %s", "device path must be absolute: %s", path));
  // The mode is a program constant, never outside input; refuse anything but octal.
  if (mode.empty() || mode.size() > 4 || mode.find_first_not_of("01234567") != std::string::npos)
    return core::fail(core::errorT("无效的文件权限: %s", "invalid file mode: %s", mode));
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  impl_->log(i18n::T("写入 ", "Writing ") + path);
  std::string q = shellQuote(path);
  std::string cmd = "mkdir -p " + shellQuote(dir) + " && cat > " + q + " && chmod " + mode + " " + q;
  auto [code, st] = impl_->exec(ctx, cmd, std::move(input), {}, {});
  if (!st) return st;
  if (code != 0) return core::fail(core::errorT("写 %s 失败 (退出码 %d)", "failed to write %s (exit code %d)", path, code));
  return {};
}

}  // namespace sshx
