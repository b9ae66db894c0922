#pragma once
// Start-up wiring of the remote shell: the assistant key and host-key trust.
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/shell.h"

namespace sshx {
struct AppKey;
struct HostKeyChange;
}  // namespace sshx

namespace app {

// Trusts host keys through base/veyra-assistant/known_hosts, asking the user
// through shell when a known address shows a new key; loads or makes the
// assistant key and offers it first on every dial. Returns the key, or nothing
// after logging why it is unavailable.
std::shared_ptr<sshx::AppKey> setupRemoteShell(const std::string& base, Shell& shell, const Logger& log);

// At shutdown: host keys are still checked, but nothing asks the window any more.
void teardownRemoteShell(const std::string& base);

// While one lives, a changed host key met by a dial on this thread is not asked
// about: decide answers at once (true trusts it). Lets an operation ask the user
// itself, outside its dial and its locks.
class HostKeyDecider {
 public:
  using Decide = std::function<bool(const sshx::HostKeyChange&)>;
  explicit HostKeyDecider(Decide decide);
  ~HostKeyDecider();
  HostKeyDecider(const HostKeyDecider&) = delete;
  HostKeyDecider& operator=(const HostKeyDecider&) = delete;
  // The decider of the calling thread, if any.
  static const HostKeyDecider* current();
  bool decide(const sshx::HostKeyChange& change) const { return decide_ && decide_(change); }

 private:
  Decide decide_;
  HostKeyDecider* outer_;
};

// The question shown for a changed host key, in the current language.
QuestionDialog hostKeyQuestion(const sshx::HostKeyChange& change);

}  // namespace app
