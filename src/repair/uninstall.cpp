// Uninstall and panel repair: one device script each, run as tasks.
#include "i18n/i18n.h"
#include "repair/repair.h"
#include "sshx/client.h"

namespace deploy {

core::Status Uninstall(const core::Ctx& ctx, sshx::Client& client) {
  return client.RunScript(ctx, std::string(repair::scripts::kUninstall), {{"UI_LANG", i18n::Lang()}});
}

core::Status RepairPanel(const core::Ctx& ctx, sshx::Client& client) {
  // Runs under the login shell as one command line; the language comes first.
  std::string command = "UI_LANG=" + sshx::shellQuote(i18n::Lang()) + "\n" + std::string(repair::scripts::kPanelRepair);
  return client.RunLogged(ctx, command);
}

}  // namespace deploy
