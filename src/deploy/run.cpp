// The deployment run: every step a remote command or script, each logged; the
// six-stage script at the end is the only one that touches how xochitl starts.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bundle/bundle.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "i18n/i18n.h"
#include "sshx/client.h"

namespace deploy {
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

core::Status writeMarker(const core::Ctx& ctx, sshx::Client& c, const std::string& path, std::string content) {
  return c.WriteFile(ctx, path, sshx::fromString(std::move(content)), "644");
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
                              const std::vector<FileEntry>& files, const TarOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  // Shared with the cancel hook, which may still run after this call returns.
  auto pipe = std::make_shared<Pipe>();
  auto hook = ctx->onDone([pipe] { pipe->closeRead(); });
  core::Status packed;
  std::thread packer([&] {
    packed = writeTar([&](const char* d, std::size_t n) { return pipe->write(d, n); }, b, files, opts);
    pipe->closeWrite(packed);
  });
  auto st = client.StreamTar(ctx, [pipe](char* buf, size_t cap) { return pipe->read(buf, cap); },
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

core::Status Run(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& p, const Logger& log) {
  if (p.NeedXovi)
    if (auto st = deployXovi(ctx, c, b, p, log); !st) return st;

  if (auto st = c.RunLogged(ctx, "cd /home/root/tovikan/veyra 2>/dev/null && rm -rf hooks themes shell kit rel "
                                 "shell.prev kit.prev; true");
      !st)
    return st;

  log(core::format(i18n::T("传输文件 (%d 个文件, %s MB, 单次 SSH 流式)...",
                           "Transferring files (%d files, %s MB, single SSH stream)..."),
                   p.Files.size(), fixed("%.1f", static_cast<double>(p.TotalBytes) / 1e6)));
  auto secs = Transfer(ctx, c, b, p.Files);
  if (!secs) return core::fail(secs.error());
  log(core::format(i18n::T("传输完成 (%ss)", "Transfer done (%ss)"), fixed("%.0f", *secs)));

  if (auto st = writeMarker(ctx, c, "/home/root/tovikan/.last_fw_version", p.FWID); !st) return st;
  log(i18n::T("✓ .last_fw_version 已写入 (", "✓ .last_fw_version written (") + p.FWID + ")");
  if (!p.BundleVersion.empty())
    if (auto st = writeMarker(ctx, c, "/home/root/tovikan/.veyra_version", p.BundleVersion); !st) return st;

  if (auto st = selfCheck(ctx, c, p, log); !st) return st;

  if (auto st = writeMarker(ctx, c, "/home/root/tovikan/veyra/.primary", ""); !st) return st;
  log(i18n::T("✓ 侧栏入口已切到「Veyra」", "✓ Sidebar entry switched to Veyra"));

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

  if (auto st = appload(ctx, c, b, p, log); !st) return st;

  if (p.DeployRime) {
    log(i18n::T("部署 rime 词库 (整句输入)...", "Deploying the rime dictionary (sentence input)..."));
    if (auto st = c.RunScript(ctx, std::string(scripts::kRime), langEnv()); !st)
      return core::fail(core::errorT("rime 词库部署失败: %w", "failed to deploy the rime dictionary: %w", st.error()));
  }
  if (p.DeployAudio) {
    log(i18n::T("部署蓝牙音频组件 (bluealsa + mpg123)...", "Deploying Bluetooth audio components (bluealsa + mpg123)..."));
    if (auto st = c.RunScript(ctx, std::string(scripts::kAudio), langEnv()); !st)
      return core::fail(core::errorT("蓝牙音频组件部署失败: %w", "failed to deploy Bluetooth audio components: %w",
                                     st.error()));
  }

  log(i18n::T("配置系统服务 + 编译 + 启动 (设备端六阶段)...",
              "Configuring services + compiling + starting (six stages on the device)..."));
  std::map<std::string, std::string> env{{"FW_VERSION", p.FWID},
                                         {"ZZ_HEADER_FLAT", flatHeader(p.zzHeader)},
                                         {"QML_INJECT_DEPLOYED", p.QMLInject ? "1" : "0"},
                                         {"UI_LANG", i18n::Lang()}};
  if (auto st = c.RunScript(ctx, std::string(scripts::kSixStage), env); !st)
    return core::fail(core::errorT("设备端部署失败 (已按 abort_safe 回退到出厂启动): %w",
                                   "deployment on the device failed (rolled back to stock boot via abort_safe): %w",
                                   st.error()));
  return {};
}

}  // namespace deploy
