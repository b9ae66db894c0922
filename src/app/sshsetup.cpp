/*
 * Builds the dialog for a changed host key, installs the process-wide host-key policy and
 * assistant key at start-up, and swaps in a policy that asks no one at shutdown. A changed key is
 * first answered by the newest HostKeyDecider alive on the dialing thread, and only without one by
 * a dialog through the Shell, where a failed dialog counts as a refusal. teardownRemoteShell
 * should follow setupRemoteShell, because the installed callback holds the Shell by reference.
 */
#include "app/sshsetup.h"

#include <filesystem>

#include "core/error.h"
#include "i18n/i18n.h"
#include "sshx/client.h"

namespace app {

QuestionDialog hostKeyQuestion(const sshx::HostKeyChange& ch) {
  std::string known;
  // Each recorded fingerprint gets its own indented line; with none, the "Recorded keys:" line
  // stays empty.
  for (const auto& fp : ch.known) known += "\n  " + fp;
  QuestionDialog q;
  q.title = i18n::T("设备的主机密钥变了", "The device's host key has changed");
  q.message = core::format(
      i18n::T("%s 上的设备出示了一把没有记录过的主机密钥。\n\n新密钥: %s %s\n已记录的密钥:%s\n\n"
              "Paper Pro Move 切换到 Android 模式或从 Android 模式切回时会出示另一把密钥 (Android 模式有自己的密钥), "
              "这种情况下可以放心信任。如果刚才没有切换过, 设备可能被重置过, 也可能是别的机器在这个地址上应答。\n\n"
              "信任这把新密钥并继续连接吗?",
              "The device at %s presents a host key that has not been recorded.\n\nNew key: %s %s\nRecorded keys:%s\n\n"
              "A Paper Pro Move switched to or from Android mode presents another key (Android mode has a key of its "
              "own); that explains a new key. If no such switch just happened, the device may have been reset, or "
              "another machine may be answering at this address.\n\nTrust the new key and connect?"),
      ch.address, ch.keyType, ch.newFingerprint, known);
  std::string trust = i18n::T("信任并连接", "Trust and connect");
  std::string refuse = i18n::T("拒绝", "Refuse");
  // Callers trust only an answer equal to buttons.front(), so trust must stay first.
  q.buttons = {trust, refuse};
  // Refuse is both default and cancel, so Enter or Escape never trusts a key.
  q.defaultButton = refuse;
  q.cancelButton = refuse;
  return q;
}

namespace {
// Newest decider on this thread; each one saves the previous value in outer_ and restores it when
// destroyed, so nested deciders must end in reverse order.
thread_local HostKeyDecider* tDecider = nullptr;

std::string knownHostsFile(const std::string& base) {
  return (std::filesystem::path(base) / "veyra-assistant" / "known_hosts").string();
}
}  // namespace

HostKeyDecider::HostKeyDecider(Decide decide) : decide_(std::move(decide)), outer_(tDecider) { tDecider = this; }
HostKeyDecider::~HostKeyDecider() { tDecider = outer_; }
const HostKeyDecider* HostKeyDecider::current() { return tDecider; }

void teardownRemoteShell(const std::string& base) {
  // A changed key met after this is refused: the window that could ask is gone.
  sshx::SetHostKeyPolicy({knownHostsFile(base), nullptr});
}

std::shared_ptr<sshx::AppKey> setupRemoteShell(const std::string& base, Shell& shell, const Logger& log) {
  std::string dir = (std::filesystem::path(base) / "veyra-assistant").string();
  // The callback captures shell by reference, so shell must outlive this policy.
  sshx::SetHostKeyPolicy({knownHostsFile(base), [&shell](const sshx::HostKeyChange& ch) {
                            // The dial runs on its caller's thread: a decider there answers.
                            if (auto* d = HostKeyDecider::current()) return d->decide(ch);
                            QuestionDialog q = hostKeyQuestion(ch);
                            auto answer = shell.question(q);
                            // A dialog that cannot be shown is a refusal, never a silent yes.
                            return answer && *answer == q.buttons.front();
                          }});
  auto key = sshx::LoadOrCreateAppKey(dir);
  if (!key) {
    // Clearing the signers stops a key from an earlier setup from still being offered.
    sshx::SetExtraSigners({});
    log(i18n::T("助手密钥不可用: ", "Assistant key unavailable: ") + key.error().text());
    return nullptr;
  }
  sshx::SetExtraSigners({(*key)->signer});
  return *key;
}

}  // namespace app
