// Veyra install and update: the plan for the preview and the install task.
#include "app/app.h"
#include "bundle/bundle.h"
#include "deploy/deploy.h"
#include "i18n/i18n.h"
#include "sshx/client.h"

namespace app {
namespace {
core::Error needDeviceAndBundle() {
  return core::errorT("先连接设备并选择安装包", "connect a device and choose a bundle first");
}
}  // namespace

core::Result<deploy::Plan> App::PlanVeyra() {
  std::lock_guard lk(mu_);
  auto b = bundleOf("veyra");
  if (!info_ || !b) return core::fail(needDeviceAndBundle());
  return deploy::NewPlan(*b, *info_);
}

core::Status App::RunVeyra() {
  return runTask(i18n::T("安装 Veyra", "Install Veyra"), [this](const core::Ctx& ctx) -> core::Status {
    std::shared_ptr<sshx::Client> client;
    std::shared_ptr<bundle::Bundle> b;
    probe::Info info;
    {
      // The task holds its own references: the bundle stays open and the
      // connection alive for the whole run, without the lock.
      std::lock_guard lk(mu_);
      client = client_;
      b = bundleOf("veyra");
      if (info_) info = *info_;
    }
    if (!b || !client) return core::fail(needDeviceAndBundle());
    auto plan = deploy::NewPlan(*b, info);
    if (!plan) return core::fail(plan.error());
    if (auto st = deploy::CheckSpace(*plan, info); !st) return st;
    auto progress = progressMeter(plan->TotalBytes, "transfer");
    return deploy::Run(ctx, *client, *b, *plan, logger(), progress.get());
  });
}

}  // namespace app
