#pragma once
// Start-up wiring of the remote shell: the assistant key and host-key trust.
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

// The question shown for a changed host key, in the current language.
QuestionDialog hostKeyQuestion(const sshx::HostKeyChange& change);

}  // namespace app
