// Uninstall, panel repair, emergency repair and the diagnostics export.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "app/app.h"
#include "app/sshsetup.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "repair/job.h"
#include "repair/repair.h"
#include "sshx/client.h"

namespace app {
namespace {

using i18n::T;
constexpr const char* kDefaultHost = "10.11.99.1";

std::string localTime(const char* fmt) {
  std::tm tm = platform::localTime(std::time(nullptr));
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

// Writes the whole text as path with mode 0644, replacing an older file of the
// same name only once the new one is complete.
core::Status writeReport(const std::string& path, const std::string& text) {
  std::string tmp = path + ".part";
  int fd = platform::openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return core::fail(core::errorf("%s: %s", path, std::strerror(errno)));
  platform::setMode(fd, 0644);  // whatever the umask says
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (!err && platform::syncFile(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) err = platform::replaceFile(tmp, path);
  if (err) {
    platform::removeFile(tmp);
    return core::fail(core::errorf("%s: %s", path, std::strerror(err)));
  }
  return {};
}

}  // namespace

// ---- uninstall and panel repair: tasks on the connected tablet

core::Status App::UninstallVeyra() {
  return runTask(T("卸载Veyra", "Uninstall Veyra"), [this](const core::Ctx& ctx) -> core::Status {
    std::shared_ptr<sshx::Client> c;
    {
      std::lock_guard lk(mu_);
      c = client_;
    }
    if (!c) return core::fail(core::errorT("未连接设备", "no device connected"));
    return deploy::Uninstall(ctx, *c);
  });
}

core::Status App::RepairPanel() {
  return runTask(T("恢复侧栏入口", "Restore sidebar entry"), [this](const core::Ctx& ctx) -> core::Status {
    std::shared_ptr<sshx::Client> c;
    {
      std::lock_guard lk(mu_);
      c = client_;
    }
    if (!c) return core::fail(core::errorT("未连接设备", "no device connected"));
    return deploy::RepairPanel(ctx, *c);
  });
}

// ---- emergency repair

core::Status App::EmergencyRepair(const std::string& hostText, const std::string& password) {
  const RepairTimings& t = opts_.repair;
  std::string host(core::trimSpace(hostText));
  if (host.empty()) host = kDefaultHost;

  auto [ctx, cancel] = core::Context::withTimeout(context(), t.rescueDeadline);
  {
    std::lock_guard lk(mu_);
    cancel_ = cancel;
  }
  core::CancelOnExit endCtx{cancel};

  const std::string failedPrefix = T("✗ 紧急修复: ", "✗ Emergency repair: ");
  log(T("===== 紧急修复开始 =====", "===== Emergency repair started ====="));
  log(T("正在等设备 ", "Waiting for device ") + host +
      T(" … 设备卡在开机或反复重启都没关系, 保持 USB 连着, 一连上就会自动修复",
        " … it is fine if it is stuck booting or rebooting; keep USB connected and the repair runs as soon as it "
        "connects"));

  // A changed host key is not asked about inside a dial, where the answer would
  // eat the short attempt and the tablet's short window: the dial gives up, the
  // question comes once between attempts, and a trusted key passes the next dial.
  std::optional<sshx::HostKeyChange> unknownKey;
  std::string trustedFingerprint;
  HostKeyDecider decider([&](const sshx::HostKeyChange& ch) {
    if (!trustedFingerprint.empty() && ch.newFingerprint == trustedFingerprint) return true;
    unknownKey = ch;
    return false;
  });

  std::shared_ptr<sshx::Client> client;
  int refusals = 0;
  for (int attempt = 1;; ++attempt) {
    unknownKey.reset();
    auto [actx, acancel] = core::Context::withTimeout(ctx, t.rescueAttempt);
    auto dialled = sshx::Client::Dial(actx, host, password, logger());
    acancel();
    if (dialled) {
      client = *dialled;
      break;
    }
    const core::Error& err = dialled.error();
    if (unknownKey && err.is(core::ErrorKind::HostKeyRejected)) {
      QuestionDialog q = hostKeyQuestion(*unknownKey);
      auto answer = shell_.question(q);
      // A dialog that cannot be shown is a refusal, never a silent yes.
      if (!answer || *answer != q.buttons.front()) {
        log(failedPrefix + err.text());
        return core::fail(err);
      }
      trustedFingerprint = unknownKey->newFingerprint;
      if (ctx->done()) break;
      continue;  // the answer took no attempt's time: dial again at once
    }
    if (err.is(core::ErrorKind::BadPassword) && !password.empty() && ++refusals >= 3) {
      log(failedPrefix + err.text());
      return core::fail(err);
    }
    if (t.rescueProgressEvery > 0 && attempt % t.rescueProgressEvery == 0)
      log(core::format(T("还在等设备 (已试 %d 次): %s", "Still waiting for the device (attempt %d): %s"), attempt,
                       err.text()));
    if (ctx->waitFor(t.rescuePause)) break;
  }

  if (!client) {
    core::Error err = ctx->err() && ctx->err()->is(core::ErrorKind::DeadlineExceeded)
                          ? core::errorT("15 分钟内没连上设备。请确认 USB 线连着、设备在开机或重启中, 再试一次",
                                         "could not reach the device within 15 minutes; check the USB cable and that "
                                         "the device is booting or rebooting, then try again")
                          : core::Error(T("已取消", "cancelled"), core::ErrorKind::Canceled);
    log(failedPrefix + err.text());
    return core::fail(err);
  }

  log(T("已连上设备, 开始修复", "Connected, starting repair"));
  auto [sctx, scancel] = core::Context::withTimeout(ctx, t.rescueScript);
  auto st = repair::runJob(sctx, *client,
                           {"rescue", repair::scripts::kRescue, {{"UI_LANG", i18n::Lang()}},
                            "自行把修复做完", "finishes the repair by itself"});
  scancel();
  (void)client->Close();
  if (!st) {
    log(T("✗ 紧急修复失败: ", "✗ Emergency repair failed: ") + st.error().text());
    return st;
  }
  if (auto late = ctx->err(); late && late->is(core::ErrorKind::Canceled))
    log(T("取消来得太晚: 任务已经完成", "The cancel came too late: the task had already finished"));
  log(T("✓ 紧急修复完成", "✓ Emergency repair done"));
  return {};
}

// ---- diagnostics export

core::Result<std::string> App::ExportDiagnostics() {
  // The cancel button ends the collection (what came before is still saved).
  auto [uctx, endCtx] = cancellableContext();
  core::CancelOnExit guard{endCtx};
  auto client = aliveClient(uctx);
  if (!client) return core::fail(client.error());
  auto c = *client;
  log(T("正在收集诊断信息 (只读, 不改设备上的任何东西)...",
        "Collecting diagnostics (read-only, nothing on the device is changed)..."));
  auto [ctx, cancel] = core::Context::withTimeout(uctx, opts_.repair.diagnostics);
  auto [res, st] = c->Run(ctx, repair::diagnosticsCommand());
  cancel();
  if (!st && res.Stdout.empty()) {
    log(T("✗ 收集诊断失败: ", "✗ Diagnostics failed: ") + st.error().text());
    return core::fail(st.error());
  }
  // What came before a failure (the time limit, a dropped cable) is still worth sending.
  std::string header = core::format(T("Veyra助手 %s 导出的诊断 (%s)\n", "Diagnostics exported by Veyra Assistant %s (%s)\n"),
                                    Version(), localTime("%Y-%m-%d %H:%M:%S"));
  std::string path = (std::filesystem::path(logDir_) / ("diagnose-" + localTime("%Y%m%d-%H%M%S") + ".txt")).string();
  if (auto w = writeReport(path, repair::diagnosticsReport(header, res.Stdout, res.Stderr)); !w)
    return core::fail(w.error());
  log(T("✓ 诊断已保存: ", "✓ Diagnostics saved: ") + path +
      T(" —— 请把这个文件发给开发者", " — please send this file to the developer"));
  (void)OpenLogDir();  // a failure is logged there and costs the user only a click
  return path;
}

}  // namespace app
