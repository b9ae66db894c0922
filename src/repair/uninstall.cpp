// Uninstall and panel repair: one device job each, run as tasks.
#include "i18n/i18n.h"
#include "repair/job.h"
#include "repair/repair.h"
#include "sshx/client.h"

namespace deploy {

core::Status Uninstall(const core::Ctx& ctx, sshx::Client& client) {
  return repair::runJob(ctx, client,
                        {"veyra-uninstall", repair::scripts::kUninstall, {{"UI_LANG", i18n::Lang()}},
                         "自行把卸载做完", "finishes the uninstall by itself"});
}

core::Status RepairPanel(const core::Ctx& ctx, sshx::Client& client) {
  return repair::runJob(ctx, client,
                        {"panel-repair", repair::scripts::kPanelRepair, {{"UI_LANG", i18n::Lang()}},
                         "自行把修复做完", "finishes the repair by itself"});
}

}  // namespace deploy
