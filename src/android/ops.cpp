// The Android operations after the install: start Android and come back, APKs,
// data reset, uninstall and the boot diagnosis.
#include <ctime>
#include <filesystem>
#include <fstream>

#include "android/android.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "repair/job.h"
#include "sshx/client.h"

namespace android {
using i18n::T;

core::Status Uninstall(const core::Ctx& ctx, sshx::Client& c, bool removeData) {
  // The job gets the data choice as REMOVE_DATA "1" or "0" and the interface language. The two
  // texts are how the job describes itself in each language.
  if (auto st = repair::runJob(ctx, c,
                               {"android-uninstall",
                                kUninstallScript,
                                {{"REMOVE_DATA", removeData ? "1" : "0"}, {"UI_LANG", i18n::Lang()}},
                                "自行把卸载做完", "finishes the uninstall by itself"});
      !st)
    return st;
  // The uninstall has ended on the tablet: its marker goes with it even after a
  // late Cancel, within a bound of its own.
  auto [vctx, vcancel] = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(20));
  // Cancels the 20-second context on every return from here, so its timer never outlives the call.
  core::CancelOnExit vdone{vcancel};
  auto [res, st] = c.Run(vctx, "rm -f " + std::string(kVersionMarker));
  (void)res;
  // The 20 given to boundedStepError matches the timeout above, so the message names the real
  // bound.
  if (!st)
    return core::fail(core::errorT("设备上的卸载已完成, 但版本记录没删掉: %w",
                                   "the uninstall finished on the tablet, but its version record was not removed: %w",
                                   boundedStepError(st.error(), 20)));
  return {};
}

core::Status BootAndroid(const core::Ctx& ctx, sshx::Client& c) {
  // Collect the kernel log of the coming start and drop the previous one, so the
  // diagnosis always shows the latest start.
  (void)c.Run(ctx, "mount -o remount,rw / 2>/dev/null; touch /enable-native-kmsg; rm -f /native-kmsg.log");
  // The script's --check mode runs first. A nonzero exit stops the start, and its output and error
  // text become the error.
  auto [check, st] = c.Run(ctx, "sh /home/root/boot-android.sh --check");
  if (!st) return st;
  if (check.ExitCode != 0) return core::fail(core::Error(std::string(core::trimSpace(check.Stdout + check.Stderr))));
  // Detached from the connection, which the reboot is about to drop.
  return c.RunLogged(ctx,
                     "setsid sh /home/root/boot-android.sh >/dev/null 2>&1 < /dev/null & echo " +
                         sshx::shellQuote(T("已请求重启进 Android (约 1-3 分钟)",
                                            "Asked the tablet to restart into Android (about 1-3 minutes)")));
}

core::Status ReturnToStock(const core::Ctx& ctx, sshx::Client& c) {
  // Only creates the request flag under /run and echoes the message. The switch back happens after
  // this call returns.
  return c.RunLogged(ctx, "touch /run/paper-stock-orderly-requested && echo " +
                              sshx::shellQuote(T("已请求回 reMarkable 系统 (约 30 秒)",
                                                 "Asked the tablet to return to the reMarkable system (about 30 "
                                                 "seconds)")));
}

core::Status ResetData(const core::Ctx& ctx, sshx::Client& c) {
  return repair::runJob(ctx, c,
                        {"android-reset", kResetDataScript, {{"UI_LANG", i18n::Lang()}}, "自行把重置做完",
                         "finishes the reset by itself"});
}

// For the names {"a.apk"}, the script echoes "== install a.apk" and then runs pm install -r -g on
// that file, keeping the last two lines of its output. All output goes to out.txt, and ALL_DONE
// comes last, which is what InstallAPKs polls for.
std::string apkJobScript(const std::vector<std::string>& names) {
  std::string s = "#!/system/bin/sh\n{\n";
  for (const auto& n : names) {
    auto q = sshx::shellQuote(n);
    s += "echo '== install '" + q + "; pm install -r -g /data/local/tmp/apks/" + q + " 2>&1 | tail -n 2\n";
  }
  s += "echo ALL_DONE\n} > /data/local/tmp/out.txt 2>&1\n";
  return s;
}

namespace {

// The local file's last path element ("\" counts as a separator as on Windows);
// empty when it names no file.
std::string baseName(const std::string& path) {
  // "C:\apps\x.apk" and "/tmp/x.apk" both give "x.apk". A path ending in a separator gives "", as
  // do "." and "..".
  auto cut = path.find_last_of("/\\");
  std::string b = cut == std::string::npos ? path : path.substr(cut + 1);
  if (b == "." || b == "..") return {};
  return b;
}

core::Result<sshx::Source> fileSource(const std::string& path, core::ProgressMeter* progress) {
  // The stream is held by a shared_ptr so it lives as long as any copy of the returned Source.
  auto f = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*f) return core::fail(core::errorT("打开 %s 失败: %s", "cannot open %s: %s", path, std::strerror(errno)));
  return sshx::Source([f, path, progress](char* buf, size_t cap) -> core::Result<size_t> {
    f->read(buf, static_cast<std::streamsize>(cap));
    if (f->bad()) return core::fail(core::errorT("读取 %s 失败", "cannot read %s", path));
    auto n = static_cast<size_t>(f->gcount());
    // Progress advances by the bytes actually read, as each chunk is pulled for the upload.
    if (progress && n > 0) progress->Write(n);
    return n;
  });
}

}  // namespace

std::int64_t apkBytes(const std::vector<std::string>& paths) {
  std::int64_t sum = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    auto n = std::filesystem::file_size(std::filesystem::path(p), ec);
    // One unreadable file makes the whole sum -1, never a partial total.
    if (ec) return -1;
    sum += static_cast<std::int64_t>(n);
  }
  return sum;
}

core::Status InstallAPKs(const core::Ctx& ctx, sshx::Client& c, const std::vector<std::string>& paths,
                         const Logger& log, const Timings& t, core::ProgressMeter* progress) {
  if (paths.empty()) return core::fail(core::Error(T("没有选择 APK", "no APK chosen")));
  {
    // Android mode is judged on three facts: /android exists, PID 1 is not systemd, and propset is
    // executable. Anything else stops the install before any upload.
    auto [res, st] = c.Run(ctx,
                           "[ -d /android ] && [ \"$(cat /proc/1/comm)\" != systemd ] && "
                           "[ -x /home/root/propset ] && echo ok");
    if (!st) return st;
    if (core::trimSpace(res.Stdout) != "ok")
      return core::fail(core::Error(T("设备不在 Android 模式 (或缺 propset), 请先重启进 Android",
                                      "the device is not in Android mode (or lacks propset); restart into Android "
                                      "first")));
  }
  std::vector<std::string> names;
  for (const auto& p : paths) {
    std::string name = baseName(p);
    if (name.empty()) return core::fail(core::errorT("不是 APK 文件: %s", "not an APK file: %s", p));
    auto src = fileSource(p, progress);
    if (!src) return core::fail(src.error());
    // The APKs are written under /android-data/local/tmp/apks/, while the job script names them by
    // /data/local/tmp/apks/.
    if (auto st = c.WriteFile(ctx, "/android-data/local/tmp/apks/" + name, std::move(*src), "644"); !st) return st;
    log(T("已上传 ", "Uploaded ") + name);
    // Two paths with one base name are one file on the tablet: install it once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // The closing report comes only after the last file is written, before the job is handed over.
  if (progress) progress->finish();
  if (auto st = c.WriteFile(ctx, "/android-data/local/tmp/exec.sh", sshx::fromString(apkJobScript(names)), "755"); !st)
    return st;
  if (auto st = c.RunScript(ctx, std::string(kHandoverScript),
                             {{"STAMP", std::to_string(std::time(nullptr))}, {"UI_LANG", i18n::Lang()}}); !st)
    return st;

  auto deadline = core::Clock::now() + t.apkDeadline;
  std::string out;
  for (;;) {
    if (core::Clock::now() >= deadline) return core::fail(core::Error(T("等待安装结果超时 (15 分钟)",
                                                                            "no install result within 15 minutes")));
    // Each pass checks the deadline first, then waits one poll interval. waitFor returning true
    // means ctx ended, and its error is returned.
    if (ctx->waitFor(t.apkPoll)) return core::fail(*ctx->err());
    auto [res, st] = c.Run(ctx, "cat /android-data/local/tmp/out.txt 2>/dev/null");
    if (!st) return st;
    // ALL_DONE is written only after every pm install, so seeing it means out.txt is complete.
    if (res.Stdout.find("ALL_DONE") != std::string::npos) {
      out = res.Stdout;
      break;
    }
  }
  std::string_view rest = core::trimSpace(out);
  // Each line of the result is logged indented by two spaces. A trailing carriage return is
  // dropped, and the ALL_DONE marker itself is left out.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line != "ALL_DONE") log("  " + std::string(line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return {};
}

core::Result<std::string> Diagnose(const core::Ctx& ctx, sshx::Client& c) {
  // Its headings and notes in the user's language.
  auto [res, st] = c.Run(ctx, "UI_LANG=" + i18n::Lang() + "\n" + std::string(kDiagnoseScript));
  if (!st) return core::fail(st.error());
  return res.Stdout + res.Stderr;
}

}  // namespace android
