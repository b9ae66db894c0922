// The deployment run: every step a remote command or script, each logged; the
// six-stage script at the end is the only one that touches how xochitl starts.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bundle/bundle.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "i18n/i18n.h"
#include "sshx/client.h"

namespace deploy {

TabletOutcome parseOutcome(std::string_view out) {
  TabletOutcome o;
  o.read = true;
  auto sep = out.find("---\n");
  o.state = std::string(core::trimSpace(out.substr(0, sep == std::string_view::npos ? 0 : sep)));
  if (sep == std::string_view::npos) return o;
  std::string_view rest = out.substr(sep + 4);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Filesystem 1024-blocks Used Available Capacity Mounted-on
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 6) continue;
    // A field that is not wholly a number ("-" for a file system df cannot measure,
    // a cut line) says nothing about the space: unknown, not full. A negative one
    // is real (GNU df's over-full file system).
    std::int64_t avail = 0;
    auto [end, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), avail);
    if (ec != std::errc() || end != f[3].data() + f[3].size()) continue;
    // A failed write leaves less than one megabyte behind.
    if (avail < 1024 && o.fullDisk.empty()) {
      o.fullDisk = core::validUtf8(f[5]);
      o.freeKB = avail;
    }
  }
  return o;
}

namespace {

std::string fileName(std::string_view member) {
  auto slash = member.rfind('/');
  return std::string(slash == std::string_view::npos ? member : member.substr(slash + 1));
}

std::string fixed(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// A member streamed from the bundle as a command's standard input.
sshx::Source memberSource(std::shared_ptr<bundle::Member> m) {
  return [m](char* buf, size_t cap) { return m->read(buf, cap); };
}

core::Status uploadMember(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const std::string& member,
                          const std::string& path, const std::string& mode) {
  auto m = b.Open(member);
  if (!m) return core::fail(m.error());
  auto shared = std::make_shared<bundle::Member>(std::move(*m));
  auto st = c.WriteFile(ctx, path, memberSource(shared), mode);
  shared->close();
  return st;
}

// Read whole first, so a bundle that lacks the member fails before anything is written.
core::Status uploadWhole(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const std::string& member,
                         const std::string& path, const std::string& mode) {
  auto data = b.ReadAll(member);
  if (!data) return core::fail(data.error());
  return c.WriteFile(ctx, path, sshx::fromString(std::move(*data)), mode);
}

std::map<std::string, std::string> langEnv() { return {{"UI_LANG", i18n::Lang()}}; }

std::string flatHeader(const std::string& header) {
  std::string out;
  for (char ch : header) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return out;
}

core::Status deployXovi(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& p, const Logger& log) {
  log(i18n::T("设备无 xovi 或 xovi 不完整, 自动部署...", "xovi missing or incomplete on the device, deploying it..."));
  const std::string tarName = fileName(p.xoviTar);
  if (auto st = uploadMember(ctx, c, b, p.xoviTar, "/tmp/" + tarName, "644"); !st) return st;
  if (auto st = uploadMember(ctx, c, b, "vendor/xovi/xochitl-xovi", "/tmp/xochitl-xovi", "644"); !st) return st;
  auto env = langEnv();
  env["XOVI_TAR"] = tarName;
  if (auto st = c.RunScript(ctx, std::string(scripts::kXovi), env); !st)
    return core::fail(core::errorT("部署 xovi 失败: %w", "failed to deploy xovi: %w", st.error()));
  return {};
}

// To a temporary name, then renamed: a full /home must not leave the marker empty.
core::Status writeMarker(const core::Ctx& ctx, sshx::Client& c, const std::string& path, std::string content) {
  if (auto st = c.WriteFile(ctx, path + ".new", sshx::fromString(std::move(content)), "644"); !st) return st;
  return c.RunLogged(ctx, "mv -f " + sshx::shellQuote(path + ".new") + " " + sshx::shellQuote(path));
}

// ---- the install's record on the tablet (scripts/job.sh)

constexpr std::string_view kJobScript = "/home/root/.veyra-job/job.sh";
// Seconds of silence between steps after which the tablet's guard undoes the install.
constexpr int kJobLeaseSeconds = 90;
// The desktop's own undo and read-back after a failure: bounded, and not ended by
// the Cancel that may have caused it.
constexpr auto kUndoTimeout = std::chrono::seconds(90);

std::string jobCommand(std::string_view cmd) {
  return "UI_LANG=" + i18n::Lang() + " JOB_LEASE=" + std::to_string(kJobLeaseSeconds) + " bash " +
         std::string(kJobScript) + " " + std::string(cmd);
}


// The record and the free space of both file systems, in one command.
TabletOutcome readOutcome(const core::Ctx& ctx, sshx::Client& c) {
  TabletOutcome o;
  auto [res, st] = c.Run(ctx, "sed -n 's/^state=//p' /home/root/.veyra-job/veyra.state 2>/dev/null | tail -n 1; "
                              "echo ---; df -Pk / /home 2>/dev/null | tail -n +2");
  if (!st) return o;
  return parseOutcome(res.Stdout);
}

std::string diskFull(const TabletOutcome& o) {
  return core::format(i18n::T("设备的 %s 分区已满 (剩余 %d KB)", "the tablet's %s file system is full (%d KB free)"),
                      o.fullDisk, o.freeKB);
}

// After a step failed (or was cancelled) once the install began on the tablet:
// undo it there, read back what the tablet says happened, and report that.
core::Status failAfterBegin(sshx::Client& c, core::Error why, const Logger& log) {
  auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), kUndoTimeout);
  const bool cancelled = why.isCancellation();
  auto undo = c.RunLogged(ctx, jobCommand("undo " + sshx::shellQuote(cancelled ? "cancelled" : "step failed")));
  (void)undo;
  TabletOutcome o = readOutcome(ctx, c);
  if (o.read) (void)c.Run(ctx, jobCommand("reported"));
  cancel();
  if (o.read && o.state == "done") {
    // The step that failed here had finished on the tablet: the install is complete.
    // (A Cancel that came this late is said by the task itself.)
    if (!cancelled)
      log(i18n::T("连接中断, 但设备已自行完成安装", "The link failed, but the tablet finished the install by itself"));
    return {};
  }
  std::string outcome;
  if (!o.read) {
    outcome = i18n::T(
        "与设备的连接断了; 未完成的安装会由设备自行撤销 (之后启动出厂界面); 请重新连接查看结果",
        "the link to the tablet was lost; the tablet undoes an unfinished install by itself (it then starts its "
        "stock interface); connect again to see the outcome");
  } else if (o.state == "undone") {
    outcome = i18n::T("设备上已撤销本次安装, 启动出厂界面", "the install was undone on the tablet, which starts its stock interface");
  } else {
    outcome = i18n::T("设备上的撤销不完整, 请用急救修复", "the undo on the tablet was incomplete; run the emergency repair");
  }
  std::string head = o.fullDisk.empty() ? std::string() : diskFull(o);
  if (cancelled) {
    // The page says a Cancel in its own words and keeps the error for the audit
    // log: what the tablet does next must reach the page's lines as well.
    if (!o.read)
      log(i18n::T("与设备的连接断了: 未完成的安装会由设备自行撤销 (之后启动出厂界面); 请重新连接查看结果",
                  "The link to the tablet was lost: the tablet undoes an unfinished install by itself (it then "
                  "starts its stock interface); connect again to see the outcome"));
    std::string text = i18n::T("安装已取消; ", "Install cancelled; ") + outcome;
    return core::fail(core::Error(std::move(text), core::ErrorKind::Plain, std::move(why)));
  }
  std::string text = head.empty() ? why.text() + "; " + outcome : head + ": " + why.text() + "; " + outcome;
  return core::fail(core::Error(std::move(text), core::ErrorKind::Plain, std::move(why)));
}

core::Status selfCheck(const core::Ctx& ctx, sshx::Client& c, const Plan& p, const Logger& log) {
  auto [res, st] = c.Run(ctx, "/home/root/slatehaven/veyra-server -h >/dev/null 2>&1; echo $?");
  if (!st) return core::fail(core::errorT("后端自检执行失败: %w", "backend self-check could not run: %w", st.error()));
  std::string_view code = core::trimSpace(res.Stdout);
  if (code == "126" || code == "127")
    return core::fail(core::errorT(
        "后端二进制在设备上跑不起来 (架构不符?), 已停止安装, 设备未改动; 安装包里给的是 %s 版",
        "the backend binary does not run on this device (wrong architecture?); install stopped, device untouched; "
        "the bundle provides the %s build",
        p.veyraBin));
  log(i18n::T("✓ 后端二进制自检通过", "✓ Backend binary self-check passed"));
  return {};
}

core::Status dropin(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const std::string& member,
                    const std::string& tmp, std::string_view script, std::string_view zhFail, std::string_view enFail) {
  if (auto st = uploadWhole(ctx, c, b, member, tmp, "644"); !st) return st;
  if (auto st = c.RunScript(ctx, std::string(script)); !st)
    return core::fail(core::errorT(zhFail, enFail, st.error()));
  return {};
}

core::Status appload(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& p, const Logger& log) {
  const std::string dir = p.Arch == "armv7l" ? "third_party/appload/armv7" : "third_party/appload/aarch64";
  if (!b.Has(dir + "/appload.so")) return {};
  for (const char* f : {"appload.so", "qtfb-shim.so", "qtfb-shim-32bit.so"})
    if (auto st = uploadWhole(ctx, c, b, dir + "/" + f, std::string("/tmp/") + f, "755"); !st) return st;
  if (auto st = c.RunScript(ctx, std::string(scripts::kAppload)); !st)
    return core::fail(core::errorT("装 AppLoad 失败: %w", "failed to install AppLoad: %w", st.error()));
  log(i18n::T("✓ AppLoad 已装 (KOReader 等外部应用要用)", "✓ AppLoad installed (needed by KOReader and other external apps)"));
  return {};
}

}  // namespace

core::Result<double> Transfer(const core::Ctx& ctx, sshx::Client& client, bundle::Bundle& b,
                              const std::vector<FileEntry>& files, const TarOptions& given,
                              core::ProgressMeter* progress) {
  auto start = std::chrono::steady_clock::now();
  TarOptions opts = given;
  auto counter = std::make_shared<UploadCounter>(progress);
  if (progress) opts.counted = [counter](std::size_t n) { counter->packed(n); };
  // Shared with the cancel hook, which may still run after this call returns.
  auto pipe = std::make_shared<Pipe>();
  auto hook = ctx->onDone([pipe] { pipe->closeRead(); });
  core::Status packed;
  std::thread packer([&] {
    packed = writeTar(
        [&](const char* d, std::size_t n) {
          auto st = pipe->write(d, n);
          if (st) counter->wrote(n);
          return st;
        },
        b, files, opts);
    pipe->closeWrite(packed);
  });
  auto st = client.StreamTar(
      ctx,
      [pipe, counter](char* buf, size_t cap) {
        auto n = pipe->read(buf, cap);
        if (n) counter->taken(*n);
        return n;
      },
      std::string(scripts::kReceive));
  pipe->closeRead();  // a failed upload stops the packer at once
  packer.join();
  ctx->removeOnDone(hook);
  if (!st) {
    // The packer's own failure says more than the receive step's exit code; a
    // cancellation says the most.
    core::Error why = st.error();
    if (!packed && !why.isCancellation() && !ctx->done()) why = packed.error();
    return core::fail(core::errorT("传输失败: %w", "transfer failed: %w", why));
  }
  if (!packed) return core::fail(core::errorT("传输失败: %w", "transfer failed: %w", packed.error()));
  counter->finish();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

struct Record {
  std::string state, reported, cause;
};

core::Result<Record> readRecord(const core::Ctx& ctx, sshx::Client& c) {
  auto [res, st] = c.Run(ctx, "cat /home/root/.veyra-job/veyra.state 2>/dev/null; true");
  if (!st) return core::fail(st.error());
  Record r;
  for (std::string_view rest = res.Stdout; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("state=")) r.state = line.substr(6);
    if (line.starts_with("reported=")) r.reported = line.substr(9);
    if (line.starts_with("cause=")) r.cause = line.substr(6);
  }
  return r;
}

// The outcome of an earlier install the desktop has not reported; false when
// there is none.
bool reportRecord(const Record& r, const Logger& log) {
  if (r.reported == "1") return false;
  if (r.state == "done") {
    log(i18n::T("上一次安装在设备上已完成", "The previous install had finished on the tablet"));
  } else if (r.state == "undone" && r.cause == "boot") {
    log(i18n::T("上一次安装没有完成: 设备中途断电或重启, 开机时已自行撤销, 启动出厂界面",
                "The previous install did not finish: the tablet lost power or restarted during it, undid it when it "
                "started again and runs its stock interface"));
  } else if (r.state == "undone") {
    log(i18n::T("上一次安装没有完成, 设备已自行撤销", "The previous install did not finish; the tablet undid it"));
  } else if (r.state == "undo-incomplete") {
    log(i18n::T("上一次安装没有完成, 设备上的撤销不完整", "The previous install did not finish; its undo on the tablet was incomplete"));
  } else {
    return false;
  }
  return true;
}

// Before anything changes: an earlier install that the tablet ended on its own is
// reported, and one still running there (a cut link during its last stage) is
// not disturbed. Then the record of this install begins; it takes the old
// injection out of both layers and keeps the firmware files it replaces.
core::Status beginJob(const core::Ctx& ctx, sshx::Client& c, const Logger& log) {
  auto rec = readRecord(ctx, c);
  if (!rec) return core::fail(rec.error());
  reportRecord(*rec, log);
  // A guard of an earlier install may still be reading the script: a new one
  // takes its place by a rename, never by rewriting it.
  const std::string path(kJobScript);
  if (auto st2 = c.WriteFile(ctx, path + ".new", sshx::fromString(std::string(scripts::kJob)), "755"); !st2) return st2;
  if (auto st2 = c.RunLogged(ctx, "mv -f " + path + ".new " + path); !st2) return st2;
  if (auto st2 = c.RunLogged(ctx, jobCommand("begin")); !st2)
    return core::fail(core::errorT("安装无法在设备上开始: %w", "the install could not begin on the tablet: %w", st2.error()));
  return {};
}

// A step's name in the record; also tells the guard that the desktop is alive.
void enterStep(const core::Ctx& ctx, sshx::Client& c, std::string_view step) {
  (void)c.Run(ctx, jobCommand("enter " + std::string(step)));
}

core::Status steps(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& p, const Logger& log,
                   core::ProgressMeter* progress) {
  if (auto st = c.RunLogged(ctx, "cd /home/root/tovikan/veyra 2>/dev/null && rm -rf hooks themes shell kit rel "
                                 "shell.prev kit.prev; true");
      !st)
    return st;

  enterStep(ctx, c, "transfer");
  // The size by the page's rule: the plan the user confirmed shows the same text.
  log(core::format(i18n::T("传输文件 (%d 个文件, %s, 单次 SSH 流式)...",
                           "Transferring files (%d files, %s, single SSH stream)..."),
                   p.Files.size(), core::sizeText(p.TotalBytes)));
  auto secs = Transfer(ctx, c, b, p.Files, {}, progress);
  if (!secs) return core::fail(secs.error());
  log(core::format(i18n::T("传输完成 (%ss)", "Transfer done (%ss)"), fixed("%.0f", *secs)));

  enterStep(ctx, c, "markers");
  if (auto st = writeMarker(ctx, c, "/home/root/tovikan/.last_fw_version", p.FWID); !st) return st;
  log(i18n::T("✓ .last_fw_version 已写入 (", "✓ .last_fw_version written (") + p.FWID + ")");
  if (!p.BundleVersion.empty())
    if (auto st = writeMarker(ctx, c, "/home/root/tovikan/.veyra_version", p.BundleVersion); !st) return st;

  if (auto st = selfCheck(ctx, c, p, log); !st) return st;

  if (auto st = writeMarker(ctx, c, "/home/root/tovikan/veyra/.primary", ""); !st) return st;
  log(i18n::T("✓ 侧栏入口已切到「Veyra」", "✓ Sidebar entry switched to Veyra"));

  enterStep(ctx, c, "dropins");
  if (b.Has("veyra-systemd/zz-veyra.conf")) {
    if (auto st = dropin(ctx, c, b, "veyra-systemd/zz-veyra.conf", "/tmp/zz-veyra.conf", scripts::kVeyraDropin,
                         "装Veyra的 xochitl drop-in 失败: %w", "failed to install the Veyra xochitl drop-in: %w");
        !st)
      return st;
    log(i18n::T("✓ Veyra drop-in 已装 (编译应用的模块搜索路径)",
                "✓ Veyra drop-in installed (module search path for compiled apps)"));
  }
  if (b.Has("veyra-systemd/10-store-api.conf")) {
    if (auto st = dropin(ctx, c, b, "veyra-systemd/10-store-api.conf", "/tmp/10-store-api.conf",
                         scripts::kStoreDropin, "装应用商店 drop-in 失败: %w",
                         "failed to install the app catalog drop-in: %w");
        !st)
      return st;
    log(i18n::T("✓ 应用商店握手已配置", "✓ App catalog handshake configured"));
  }

  enterStep(ctx, c, "appload");
  if (auto st = appload(ctx, c, b, p, log); !st) return st;

  if (p.DeployRime) {
    enterStep(ctx, c, "rime");
    log(i18n::T("部署 rime 词库 (整句输入)...", "Deploying the rime dictionary (sentence input)..."));
    if (auto st = c.RunScript(ctx, std::string(scripts::kRime), langEnv()); !st)
      return core::fail(core::errorT("rime 词库部署失败: %w", "failed to deploy the rime dictionary: %w", st.error()));
  }
  if (p.DeployAudio) {
    enterStep(ctx, c, "audio");
    log(i18n::T("部署蓝牙音频组件 (bluealsa + mpg123)...", "Deploying Bluetooth audio components (bluealsa + mpg123)..."));
    if (auto st = c.RunScript(ctx, std::string(scripts::kAudio), langEnv()); !st)
      return core::fail(core::errorT("蓝牙音频组件部署失败: %w", "failed to deploy Bluetooth audio components: %w",
                                     st.error()));
  }

  enterStep(ctx, c, "six-stage");
  log(i18n::T("配置系统服务 + 编译 + 启动 (设备端六阶段)...",
              "Configuring services + compiling + starting (six stages on the device)..."));
  std::map<std::string, std::string> env{{"FW_VERSION", p.FWID},
                                         {"ZZ_HEADER_FLAT", flatHeader(p.zzHeader)},
                                         {"QML_INJECT_DEPLOYED", p.QMLInject ? "1" : "0"},
                                         {"UI_LANG", i18n::Lang()}};
  if (auto st = c.RunScript(ctx, std::string(scripts::kSixStage), env); !st)
    return core::fail(core::errorT("设备端部署失败: %w", "installation on the tablet failed: %w", st.error()));
  return {};
}

}  // namespace

void ReportEarlierInstall(const core::Ctx& ctx, sshx::Client& c, const Logger& log) {
  auto rec = readRecord(ctx, c);
  if (!rec || !reportRecord(*rec, log)) return;
  (void)c.Run(ctx, jobCommand("reported"));
}

core::Status Run(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& p, const Logger& log,
                 core::ProgressMeter* progress) {
  if (p.NeedXovi)
    if (auto st = deployXovi(ctx, c, b, p, log); !st) return st;
  if (auto st = beginJob(ctx, c, log); !st) {
    if (st.error().isCancellation()) return st;
    auto [rctx, cancel] = core::Context::withTimeout(core::Context::background(), kUndoTimeout);
    TabletOutcome o = readOutcome(rctx, c);
    cancel();
    if (o.fullDisk.empty()) return st;
    return core::fail(core::Error(diskFull(o) + ": " + st.error().text(), core::ErrorKind::Plain, st.error()));
  }
  auto st = steps(ctx, c, b, p, log, progress);
  if (!st) return failAfterBegin(c, st.error(), log);
  // Reported: the next install need not mention it.
  (void)c.Run(ctx, jobCommand("reported"));
  return {};
}

}  // namespace deploy
