// Android on the Paper Pro Move: the bound operations over the android module.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "android/android.h"
#include "app/app.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "sshx/client.h"

namespace app {
namespace {

using i18n::T;

core::Error noDeviceOrBundle() { return core::errorT("先连接设备并选择安装包", "connect a device and choose a bundle first"); }

// Writes text to path with mode 0644 in one go; the file never holds a part.
core::Status writeReport(const std::string& path, const std::string& text) {
  // The text goes to a ".part" file that replaces path only after a full write and close. On any
  // failure the ".part" file is removed and path keeps its old content.
  std::string tmp = path + ".part";
  int fd = platform::openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return core::fail(core::errorf("%s: %s", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      platform::removeFile(tmp);
      return core::fail(core::errorf("%s: %s", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // The mode is set on the descriptor as well, because open's mode only applies when the ".part"
  // file is newly created.
  platform::setMode(fd, 0644);
  // An error from close takes priority. Otherwise replaceFile's return value is used as the error
  // number, with 0 meaning success.
  int e = ::close(fd) != 0 ? errno : platform::replaceFile(tmp, path);
  if (e != 0) {
    platform::removeFile(tmp);
    return core::fail(core::errorf("%s: %s", path, std::strerror(e)));
  }
  return {};
}

}  // namespace

void App::setAndroidWaits(std::chrono::milliseconds apkPoll, std::chrono::milliseconds apkDeadline) {
  apkPoll_ = apkPoll;
  apkDeadline_ = apkDeadline;
}

// Returns a copy of the shared pointer taken under the lock, so the client stays alive for the
// task even if it is replaced meanwhile.
std::shared_ptr<sshx::Client> App::taskClient() {
  std::lock_guard lk(mu_);
  return client_;
}

// The result is true only when the probe's trimmed output is exactly "yes". Any other output is
// false, and only a failed run is an error.
core::Result<bool> App::androidSystemPresent(const core::Ctx& ctx, sshx::Client& c) {
  auto [tctx, cancel] = core::Context::withTimeout(ctx, android::Timings{}.systemTest);
  auto [res, st] = c.Run(tctx, std::string(android::kSystemTest));
  cancel();
  if (!st) return core::fail(st.error());
  return core::trimSpace(res.Stdout) == "yes";
}

core::Result<nlohmann::ordered_json> App::PlanAndroid(bool replaceSystem) {
  {
    std::lock_guard lk(mu_);
    // Checked early, so no dial or tablet probe happens when there is nothing to plan.
    if (!info_ || !bundleOf(android::kComponent)) return core::fail(noDeviceOrBundle());
  }
  // The look at the tablet (and a re-dial before it) runs without the lock, so
  // Cancel and Disconnect answer meanwhile.
  core::Result<bool> present = false;
  {
    auto [ctx, cancel] = cancellableContext();
    core::CancelOnExit endCtx{cancel};
    auto client = aliveClient(ctx);
    if (!client) return core::fail(client.error());
    present = androidSystemPresent(ctx, **client);
  }
  // The probe error is returned only after the context has ended.
  if (!present) return core::fail(present.error());
  std::lock_guard lk(mu_);
  auto b = bundleOf(android::kComponent);
  // Checked again, because the device or bundle may have changed while the lock was released.
  if (!info_ || !b) return core::fail(noDeviceOrBundle());
  // NewPlan does no device access, so the lock is held only for this short computation.
  auto plan = android::NewPlan(b->manifest(), *present, replaceSystem, probe::Info(*info_));
  if (!plan) return core::fail(plan.error());
  // The conversion uses android::to_json.
  return nlohmann::ordered_json(*plan);
}

core::Status App::RunAndroid(bool replaceSystem) {
  // The plan is rebuilt here rather than reused from PlanAndroid, so it reflects the tablet as it
  // is at run time.
  return runTask(T("安装单槽 Android", "Install single-slot Android"), [&](const core::Ctx& ctx) -> core::Status {
    std::shared_ptr<sshx::Client> client;
    std::shared_ptr<bundle::Bundle> b;
    probe::Info info;
    bool present = false;
    {
      std::lock_guard lk(mu_);
      b = bundleOf(android::kComponent);
      // Shared state is copied under the lock, and everything after runs unlocked.
      if (!b || !info_ || !client_) return core::fail(noDeviceOrBundle());
      client = client_;
      info = *info_;
    }
    auto p = androidSystemPresent(ctx, *client);
    if (!p) return core::fail(p.error());
    present = *p;
    auto plan = android::NewPlan(b->manifest(), present, replaceSystem, info);
    if (!plan) return core::fail(plan.error());
    // The meter's total equals the bytes the upload sends.
    auto progress = progressMeter(plan->TotalBytes, "transfer");
    return android::Run(ctx, *client, *b, *plan, logger(), progress.get());
  });
}

core::Status App::UninstallAndroid(bool removeData) {
  return runTask(T("卸载单槽 Android", "Uninstall single-slot Android"),
                 [&](const core::Ctx& ctx) { return android::Uninstall(ctx, *taskClient(), removeData); });
}

core::Status App::BootAndroid() {
  return runTask(T("重启进 Android", "Reboot into Android"),
                 [&](const core::Ctx& ctx) { return android::BootAndroid(ctx, *taskClient()); });
}

core::Status App::ReturnToStock() {
  return runTask(T("回 reMarkable 系统", "Return to the reMarkable system"),
                 [&](const core::Ctx& ctx) { return android::ReturnToStock(ctx, *taskClient()); });
}

core::Status App::ResetAndroidData() {
  return runTask(T("重置 Android 数据", "Reset Android data"),
                 [&](const core::Ctx& ctx) { return android::ResetData(ctx, *taskClient()); });
}

core::Result<std::vector<std::string>> App::ChooseAPKs() {
  auto paths = shell_.openFiles(T("选择要安装到 Android 的 APK", "Choose APKs to install into Android"),
                                {{T("Android 应用 (*.apk)", "Android app (*.apk)"), {"*.apk"}}});
  if (paths) noteChosen(FileUse::apk, *paths);
  return paths;
}

// Lines before the first "== install" header are ignored. For each file, the last "Failure" line
// wins, and a "Success" line marks it installed even if a failure was printed too.
core::Status apkOutcome(const std::vector<std::string>& report) {
  // Android's report: "== install NAME", then the last lines pm printed for it,
  // "Success" or "Failure [REASON]". A file without "Success" did not install.
  struct One {
    std::string name, failure;
    bool ok = false;
  };
  std::vector<One> files;
  for (const auto& raw : report) {
    std::string_view line = core::trimSpace(raw);
    if (line.starts_with("== install ")) {
      files.push_back({std::string(line.substr(11)), {}, false});
    } else if (!files.empty()) {
      if (line == "Success") files.back().ok = true;
      else if (line.starts_with("Failure")) files.back().failure = std::string(line);
    }
  }
  std::vector<std::string> failed;
  for (const auto& f : files) {
    if (f.ok) continue;
    // The reason's code in brackets is what the user can look up; its detail
    // stays in the log above.
    std::string why = f.failure;
    if (auto open = why.find('['); open != std::string::npos) {
      auto end = why.find_first_of(":]", open);
      // "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: detail]" becomes
      // "INSTALL_FAILED_VERSION_DOWNGRADE". A failure without brackets is kept whole, and a file
      // with no failure line is listed by name alone.
      why = why.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
    }
    failed.push_back(why.empty() ? f.name : f.name + " (" + why + ")");
  }
  // A report with no headers is an error even when the install call itself succeeded.
  if (files.empty()) return core::fail(core::errorT("Android 没有报告任何安装结果", "Android reported no install result"));
  if (failed.empty()) return {};
  std::string names;
  for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
  // The two languages put the counts in different orders.
  if (i18n::English())
    return core::fail(core::errorf("%d of %d APKs not installed: %s", failed.size(), files.size(), names));
  // The Chinese message gives the total first, then the number that failed.
  return core::fail(core::errorf("%d 个 APK 中有 %d 个没装上: %s", files.size(), failed.size(), names));
}

core::Status App::InstallAPKs(const std::vector<std::string>& paths) {
  auto title = core::format(T("安装 %d 个 APK", "Install %d APKs"), paths.size());
  return runTask(title, [&](const core::Ctx& ctx) -> core::Status {
    android::Timings t;
    t.apkPoll = apkPoll_;
    t.apkDeadline = apkDeadline_;
    // The report's lines pass to the log as they are and are kept for the count.
    std::vector<std::string> lines;
    // The logger may be called from another thread, so the kept lines are guarded.
    std::mutex linesMu;
    Logger base = logger();
    Logger keep = [&](std::string_view line) {
      {
        std::lock_guard lk(linesMu);
        lines.emplace_back(line);
      }
      base(line);
    };
    auto progress = progressMeter(android::apkBytes(paths), "transfer");
    // A transport failure is returned as is, without counting the report.
    if (auto st = android::InstallAPKs(ctx, *taskClient(), paths, keep, t, progress.get()); !st) return st;
    std::lock_guard lk(linesMu);
    return apkOutcome(lines);
  });
}

core::Result<std::string> App::DiagnoseAndroid() {
  auto [uctx, endCtx] = cancellableContext();
  core::CancelOnExit guard{endCtx};
  auto client = aliveClient(uctx);
  if (!client) return core::fail(client.error());
  // The diagnosis bound sits inside the user's cancellable context, so both Cancel and the timeout
  // stop it.
  auto [ctx, cancel] = core::Context::withTimeout(uctx, android::Timings{}.diagnose);
  auto text = android::Diagnose(ctx, **client);
  cancel();
  if (!text) return core::fail(text.error());
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::localTime(now);
  char stamp[32];
  // The file name gets a local-time stamp of the form year, month and day, then hour, minute and
  // second.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string path = (std::filesystem::path(logDir_) / ("android-diag-" + std::string(stamp) + ".txt")).string();
  // The report must be saved: a failed save fails the whole call even though the text was
  // gathered.
  if (auto st = writeReport(path, *text); !st) return core::fail(st.error());
  log(T("Android 启动诊断已保存: ", "Android boot diagnostics saved: ") + path);
  return *text;
}

}  // namespace app
