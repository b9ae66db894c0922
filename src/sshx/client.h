#pragma once
// The program's only road to the tablet: SSH login as root, then a few command
// primitives on one connection. Each command runs on its own channel, several at
// once; cancelling a context stops the remote command and everything it started.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace sshx {

using Logger = std::function<void(std::string_view line)>;

// A source of bytes for a command's standard input: fills buf with up to cap
// bytes and returns the count, 0 at the end, or an error that aborts the command.
using Source = std::function<core::Result<size_t>(char* buf, size_t cap)>;
Source fromString(std::string data);

// The outcome of a captured command. ExitCode is -1 when the command did not run
// to an exit status.
struct Result {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;
};

// A private key that Dial offers before the user's own keys.
class Signer;
using SignerPtr = std::shared_ptr<const Signer>;

// Keys every Dial offers first (the assistant key, once loaded at start).
void SetExtraSigners(std::vector<SignerPtr> signers);
std::vector<SignerPtr> ExtraSigners();

// What Dial does with the server's host key. Known keys live in an OpenSSH
// known_hosts file keyed by host and port; an unknown address is recorded on first
// contact, a changed key is shown to the user, who decides.
struct HostKeyChange {
  std::string address;             // host:port
  std::string keyType;             // e.g. ssh-ed25519
  std::string newFingerprint;      // SHA256:...
  std::vector<std::string> known;  // fingerprints already recorded for the address
};
struct HostKeyPolicy {
  std::string knownHostsFile;  // empty: accept any key, record nothing (only for tests of other layers)
  // Asked when the address has recorded keys and this one is not among them;
  // true records it beside the others, false refuses the connection.
  std::function<bool(const HostKeyChange&)> confirmChange;
  // Set: asked on first contact too (the change then lists no known keys), and
  // false refuses. Unset: a first key is recorded without a question.
  std::function<bool(const HostKeyChange&)> confirmNew;
};
void SetHostKeyPolicy(HostKeyPolicy policy);

// The refused-login error text, in the current language.
core::Error BadPasswordError();
// A key-only login (no password given) that the device refused; same kind.
core::Error KeyRefusedError();

// Every command runs in a session of its own (setsid) that reports its group id
// first on stderr (never shown to callers); a cancel kills that whole group over
// a second channel, so nothing the command started lives on. The shell the server
// started for the channel waits until the client releases it (see session.cpp).
struct DialOptions {
  // The dial's own time limit, not counting the time a host-key question waits
  // for the user; zero: only the context bounds it.
  std::chrono::milliseconds timeout{0};
};

class Client {
 public:
  // host without a colon gets ":22". Tries ExtraSigners, then the user's own keys
  // (~/.ssh/id_ed25519, id_rsa, id_ecdsa), then the password.
  static core::Result<std::shared_ptr<Client>> Dial(const core::Ctx& ctx, const std::string& host,
                                                    const std::string& password, Logger log = {},
                                                    DialOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Status Close();
  std::string Host() const;

  // Captures output; a non-zero exit status is not an error here.
  std::pair<Result, core::Status> Run(const core::Ctx& ctx, const std::string& command);
  // Output lines go to the logger; a non-zero exit status is an error.
  core::Status RunLogged(const core::Ctx& ctx, const std::string& command, Source input = {});
  // bash reads the script from standard input, with env as KEY='value' prefixes.
  core::Status RunScript(const core::Ctx& ctx, const std::string& script,
                         const std::map<std::string, std::string>& env = {});
  core::Status WriteFile(const core::Ctx& ctx, const std::string& path, Source input, const std::string& mode);
  core::Status StreamTar(const core::Ctx& ctx, Source input, const std::string& command);
  // Adds the assistant's public key line to root's authorized_keys once (appkey.cpp).
  core::Status InstallAuthorizedKey(const core::Ctx& ctx, const std::string& publicLine);

  const Logger& logger() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The assistant's own Ed25519 key pair (appkey.cpp).
struct AppKey {
  SignerPtr signer;
  std::string publicLine;  // "ssh-ed25519 AAAA... veyra-assistant"
  const std::string& Public() const { return publicLine; }
};
// Reads dir/<key file>, or makes it (folder 0700, file 0600, OpenSSH format).
core::Result<std::shared_ptr<AppKey>> LoadOrCreateAppKey(const std::string& dir);

// 'text' with every ' written as '\'' : safe as one word in a POSIX shell.
std::string shellQuote(std::string_view text);

// Turns a byte stream into lines for a logger; safe to write from two threads.
class LineWriter {
 public:
  explicit LineWriter(Logger emit);
  size_t Write(std::string_view bytes);
  void flush();
  static constexpr size_t kMaxLine = 64 * 1024;

 private:
  std::mutex mu_;
  Logger emit_;
  std::string buf_;
};

}  // namespace sshx
