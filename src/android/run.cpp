// The install run: the plan's files as one compressed tar stream into the staging
// directory, then the device install script, then the version marker.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "android/android.h"
#include "bundle/bundle.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "repair/job.h"
#include "sshx/client.h"

namespace android {

namespace {
core::Status packFiles(const deploy::Sink& sink, bundle::Bundle& b, const std::vector<std::string>& names,
                       std::time_t mtime, std::function<void(std::size_t)> counted) {
  std::vector<deploy::FileEntry> files;
  for (const auto& n : names) {
    std::string_view flat = n;
    if (flat.starts_with("android/")) flat.remove_prefix(8);
    files.push_back({"/" + std::string(flat), n, 0644, b.Size(n)});
  }
  deploy::TarOptions opts;
  opts.mtime = mtime;
  opts.counted = std::move(counted);
  return deploy::writeTar(sink, b, files, opts);
}
}  // namespace

core::Status writeTar(const deploy::Sink& sink, bundle::Bundle& b, const std::vector<std::string>& names,
                      std::time_t mtime) {
  return packFiles(sink, b, names, mtime, {});
}

namespace {
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + v[i];
  return out;
}
std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}
}  // namespace

core::Status Upload(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const std::vector<std::string>& files,
                    const std::string& dir, core::ProgressMeter* progress) {
  // Packing runs beside the upload; the pipe is closed from whichever side ends
  // first, so neither waits forever.
  auto pipe = std::make_shared<deploy::Pipe>();
  auto counter = std::make_shared<deploy::UploadCounter>(progress);
  std::thread packer([&] {
    std::function<void(std::size_t)> counted;
    if (progress) counted = [counter](std::size_t n) { counter->packed(n); };
    auto sink = [&](const char* d, size_t n) {
      auto st = pipe->write(d, n);
      if (st) counter->wrote(n);
      return st;
    };
    auto st = packFiles(sink, b, files, 0, std::move(counted));
    pipe->closeWrite(st);
  });
  auto q = sshx::shellQuote(dir);
  // A stream that ends short (Cancel, a lost link that comes back, a full disk)
  // takes its folder with it on the tablet: the desktop's own clean-up needs the
  // link, and a part-written folder on /home is only in the way of notebooks.
  auto up = c.StreamTar(ctx,
                        [pipe, counter](char* buf, size_t cap) {
                          auto n = pipe->read(buf, cap);
                          if (n) counter->taken(*n);
                          return n;
                        },
                        "trap '' PIPE HUP; set -e; rm -rf " + q + "; mkdir -p " + q + "; cd " + q +
                            "; if ! tar -xzf - --no-same-owner; then cd /; rm -rf " + q + "; exit 1; fi");
  pipe->closeRead();
  packer.join();
  if (up) counter->finish();
  return up;
}

core::Error boundedStepError(const core::Error& e, int seconds) {
  // The bound is the step's own (the user cancelled nothing): say what it means.
  if (e.is(core::ErrorKind::DeadlineExceeded))
    return core::errorf(i18n::T("设备 %d 秒内没有回应", "the tablet did not answer within %d seconds"), seconds);
  return e;
}

core::Status Run(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& plan, const Logger& log,
                 core::ProgressMeter* progress) {
  if (!plan.Blockers.empty())
    return core::fail(
        core::Error(i18n::T("预检未通过: ", "the checks before the install failed: ") + join(plan.Blockers, "; ")));
  const std::string stage(kStage);
  // A cancelled install may still be taking itself back on the tablet; the upload
  // below replaces its staging folder, so it must have ended first.
  if (auto idle = repair::waitForJobEnd(ctx, c, "android-install", std::chrono::minutes(3),
                                        [&](const std::string& l) { log(l); });
      !idle)
    return idle;
  // The size by the page's rule: the plan the user confirmed shows the same text.
  log(core::format(i18n::T("上传 Android 文件到 %s (%s)...", "Uploading the Android files to %s (%s)..."), stage,
                   core::sizeText(plan.TotalBytes)));
  auto t0 = std::chrono::steady_clock::now();

  if (auto up = Upload(ctx, c, b, plan.Files, stage, progress); !up) {
    // A part-written staging folder on /home (where notebooks live) helps no one;
    // nothing else works in it, so it goes, within a bound of its own.
    auto [cctx, cancel] = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(30));
    auto [res, rst] = c.Run(cctx, "rm -rf " + sshx::shellQuote(stage) +
                                      "; df -kP /home 2>/dev/null | awk 'END { print $4 }'");
    cancel();
    if (rst && res.ExitCode == 0) {
      long long freeKB = -1;
      try {
        freeKB = std::stoll(std::string(core::trimSpace(res.Stdout)));
      } catch (...) {
      }
      if (freeKB >= 0 && freeKB < 1024)
        return core::fail(core::errorf(i18n::T("上传失败: /home 磁盘已满 (只剩 %d KB): %w",
                                                "upload failed: the /home disk is full (%d KB left): %w"),
                                        freeKB, up.error()));
    }
    return core::fail(core::errorT("上传失败: %w", "upload failed: %w", up.error()));
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log(core::format(i18n::T("上传完成 (%ss)", "Upload done (%ss)"), fixed0(secs)));

  log(i18n::T("设备端安装 (内核/模块/二进制/init 包装)...",
              "Installing on the device (kernel, modules, programs, init wrapper)..."));
  // The script cleans up after itself on the tablet (staging folder, temporary
  // trees, and a first install taken back), also when the session is gone.
  auto st = repair::runJob(ctx, c,
                           {"android-install",
                            kInstallScript,
                            {{"STAGE", stage}, {"REPLACE_SYSTEM", plan.ReplaceSystem ? "1" : "0"}, {"UI_LANG", i18n::Lang()}},
                            "自行撤销这次安装 (设备仍以 reMarkable 系统启动)",
                            "takes this install back by itself (the tablet keeps starting its reMarkable system)"});
  if (!st) return core::fail(core::errorT("设备端安装失败: %w", "the install on the device failed: %w", st.error()));

  const auto& version = b.manifest().version;
  if (!version.empty()) {
    // The install is on the tablet by now: a Cancel from here on must not leave it
    // without its version, so the marker has a short bound of its own.
    auto [vctx, vcancel] = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(20));
    core::CancelOnExit vdone{vcancel};
    (void)c.Run(vctx, "mkdir -p /home/root/tovikan");
    if (auto w = c.WriteFile(vctx, std::string(kVersionMarker), sshx::fromString(version), "644"); !w)
      log(i18n::T("⚠ 记版本失败 (不影响使用): ", "⚠ Could not record the version (nothing else is affected): ") +
          boundedStepError(w.error(), 20).text());
  }
  return {};
}

}  // namespace android
