// The deployment plan: bundle members to device paths, from the manifest and the
// device record alone.
#include <algorithm>
#include <charconv>

#include "bundle/bundle.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "i18n/i18n.h"

namespace deploy {
namespace {

// Every kit path below is built on this one; it ends in a slash, so members are appended without
// one.
constexpr std::string_view kKit = "/home/root/tovikan/";
constexpr std::string_view kRebuilder = "/home/root/xovi/exthome/qt-resource-rebuilder/";
// Each language is used twice: once for the kit's static copy of its .qm and once for the
// firmware's translations directory under /usr.
const char* const kLangs[] = {"zh_CN", "zh_TW", "ja", "ko"};

// Text after the last slash, or the whole name when it has none: "installer/precheck.sh" gives
// "precheck.sh".
std::string fileName(std::string_view member) {
  auto slash = member.rfind('/');
  return std::string(slash == std::string_view::npos ? member : member.substr(slash + 1));
}

// Builds Files in the order of the file map; each add() is skipped silently when
// the member is not listed (required members were checked before).
class FileMap {
 public:
  explicit FileMap(const bundle::Bundle& b) : b_(b) {}
  // A missing member is skipped, not reported; the size recorded is the member's size in the
  // bundle.
  void add(const std::string& member, std::string device, std::int64_t mode) {
    if (!b_.Has(member)) return;
    files_.push_back({std::move(device), member, mode, b_.Size(member)});
  }
  // Every listed member with the prefix (and suffix), in the bundle's sorted order.
  template <class DeviceFn, class ModeFn>
  void addEach(std::string_view prefix, std::string_view suffix, DeviceFn device, ModeFn mode) {
    // An empty suffix matches every name with the prefix, so a whole tree is taken.
    for (const auto& n : names_) {
      if (!n.starts_with(prefix) || !n.ends_with(suffix)) continue;
      files_.push_back({device(n), n, mode(n), b_.Size(n)});
    }
  }
  // Moves the list out; calling it a second time returns whatever was added since.
  std::vector<FileEntry> take() { return std::move(files_); }

 private:
  const bundle::Bundle& b_;
  // Initialised from b_, which works only because b_ is declared above this field; reordering the
  // two fields would read an unset reference.
  std::vector<std::string> names_ = b_.Names();
  std::vector<FileEntry> files_;
};

// The loop string is "1 2 ... 25", so the unit waits up to about 25 seconds for /home to appear in
// /proc/mounts; the leading '-' and the closing true keep a timeout from failing the service.
std::string waitForHomeHeader() {
  std::string loop;
  for (int i = 1; i <= 25; ++i) loop += (i > 1 ? " " : "") + std::to_string(i);
  return "[Unit]\n\n[Service]\nExecStartPre=-/bin/sh -c 'for n in " + loop +
         "; do grep -q \" /home \" /proc/mounts && break; sleep 1; done; true'";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FileEntry& f) {
  j = nlohmann::ordered_json{{"device", f.Device}, {"source", f.Source}, {"mode", f.Mode}, {"size", f.Size}};
}

// Only the public fields are written, in a fixed key order; zzHeader, xoviTar, xoviArch, imeBin
// and veyraBin never leave the desktop.
void to_json(nlohmann::ordered_json& j, const Plan& p) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : p.Files) files.push_back(f);
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  for (const auto& w : p.Warnings) warnings.push_back(w);
  j = nlohmann::ordered_json{
      {"arch", p.Arch},
      {"modelKey", p.ModelKey},
      {"fwVersion", p.FWVersion},
      {"fwId", p.FWID},
      {"bundleVersion", p.BundleVersion},
      {"needXovi", p.NeedXovi},
      {"deployRime", p.DeployRime},
      {"deployAudio", p.DeployAudio},
      {"qmlInject", p.QMLInject},
      {"librarian", p.Librarian},
      {"files", std::move(files)},
      {"totalBytes", p.TotalBytes},
      {"warnings", std::move(warnings)},
  };
}

// The two rows differ in more than a suffix (the xovi name is "arm32" where the extension name is
// "armv7"), so each field must be read from its own row.
core::Result<ArchNames> archFor(std::string_view arch) {
  if (arch == "aarch64")
    return ArchNames{"ime-server",         "ime-server-rime-aarch64",    "ime_hook.so",
                     "aarch64",            "aarch64",                    "qmd-tool-aarch64",
                     "qml_inject-aarch64.so", "qml_inject_impl-aarch64.so", "veyra-server-aarch64"};
  if (arch == "armv7l")
    return ArchNames{"ime-server-armv7",   "ime-server-rime-armv7",    "ime_hook-armv7.so",
                     "armv7",              "arm32",                    "qmd-tool-armv7",
                     "qml_inject-armv7.so", "qml_inject_impl-armv7.so", "veyra-server-armv7"};
  return core::fail(core::errorT("不支持的架构: %s (仅支持 aarch64 / armv7l)",
                                 "unsupported architecture: %s (only aarch64 / armv7l)", arch));
}

// Only files under /home/ and /usr/ are counted; the /tmp staging files count against neither file
// system.
core::Status CheckSpace(const Plan& plan, const probe::Info& info) {
  constexpr std::int64_t kMB = 1 << 20;
  // Margins: drop-ins, units, markers and the install's record on /; on /home
  // also the copies of the firmware files the install replaces.
  constexpr std::int64_t kRootMarginMB = 4, kHomeMarginMB = 32;
  std::int64_t root = 0, home = 0;
  for (const auto& f : plan.Files) {
    if (f.Device.starts_with("/home/")) home += f.Size;
    else if (f.Device.starts_with("/usr/")) root += f.Size;
  }
  // Rounded up to whole MiB, then the margin added: 3,000,000 bytes on / gives ceil(2.86) = 3,
  // plus 4, so 7 MB are needed.
  const std::int64_t rootNeed = (root + kMB - 1) / kMB + kRootMarginMB;
  // /home is charged for the /usr bytes as well: 50,000,000 + 3,000,000 bytes gives ceil(50.5) =
  // 51, plus 32, so 83 MB. The / check runs first, so its shortfall is the one reported.
  const std::int64_t homeNeed = (home + root + kMB - 1) / kMB + kHomeMarginMB;
  struct Fs {
    const char* name;
    std::int64_t need, free;
  } fss[] = {{"/", rootNeed, info.RootFreeMB}, {"/home", homeNeed, info.HomeFreeMB}};
  for (const auto& fs : fss)
    if (fs.free < fs.need)
      return core::fail(core::errorT("设备的 %s 分区空间不足: 安装需要 %d MB, 只剩 %d MB; 设备未改动",
                                     "not enough free space on the tablet's %s file system: the install needs %d MB, "
                                     "%d MB are free; nothing on the device was changed",
                                     fs.name, fs.need, fs.free));
  return {};
}

// The whole trimmed text must be a decimal number: " 3120 " gives 3120, while "3.12", "", or a
// number too large for int64 gives 0.
std::int64_t FWNumber(std::string_view text) {
  std::string_view t = core::trimSpace(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return v;
}

// Refusals come in this order: wrong component, Android mode, a foreign launcher, then an unknown
// architecture; nothing in the plan is built before all of them pass.
core::Result<Plan> NewPlan(const bundle::Bundle& b, probe::Info info) {
  const auto& m = b.manifest();
  if (m.component != "veyra")
    return core::fail(core::errorT("安装包组件是 %s, 不是 veyra", "bundle component is %s, not veyra", m.component));
  if (info.InAndroidMode)
    return core::fail(core::errorT("设备当前在 Android 模式, 请先回到 reMarkable 系统",
                                   "the device is in Android mode; return to the reMarkable system first"));
  if (!info.ForeignLauncher.empty())
    return core::fail(core::errorT(
        "检测到其他工具接管了系统界面的启动 (%s, 如 rmtool), Veyra无法与它同时安装。设备未做任何改动; "
        "如要使用Veyra, 请先用该工具自己的卸载功能卸载它",
        "another tool has taken over how the system UI starts (%s, e.g. rmtool); Veyra cannot be installed "
        "alongside it. Nothing on the device was changed; to use Veyra, uninstall that tool with its own "
        "uninstaller first",
        info.ForeignLauncher));
  auto row = archFor(info.Arch);
  if (!row) return core::fail(row.error());
  const ArchNames& a = *row;

  Plan p;
  p.Arch = info.Arch;
  p.ModelKey = info.ModelKey;
  p.FWVersion = info.FWVersion;
  p.FWID = info.FWID();
  p.BundleVersion = m.version;
  // xovi is planned only when the probe found none; its tar name is set below.
  p.NeedXovi = !info.HaveXovi;
  p.xoviArch = a.xovi;
  p.imeBin = a.ime;
  p.veyraBin = a.backend;

  if (p.ModelKey == "unknown")
    p.Warnings.push_back(i18n::T(
        "未识别的机型 (分辨率 " + info.Resolution + "), 按架构 " + info.Arch +
            " 部署; 未适配固件会由 fail-open 预检自动降级为不注入",
        "Unrecognized model (resolution " + info.Resolution + "); deploying by architecture " + info.Arch +
            ". On unsupported firmware the fail-open precheck falls back to no injection"));

  // All three rime members must be present; the IME binary then switches to the rime build, so the
  // required-file check below looks for that build instead.
  if (b.Has("dist/" + a.rimeIme) && b.Has("dist/rime-prebuilt.tar.gz") && b.Has("dist/rime-runtime-data.tar.gz")) {
    p.DeployRime = true;
    p.imeBin = a.rimeIme;
  }

  const std::string broker = "vendor/extensions/xovi-message-broker-" + a.ext + ".so";
  // A failure here stops the plan, so the later add() calls for these members can never be skipped
  // silently.
  for (const std::string& req :
       {"veyra-dist/" + a.backend, "dist/" + p.imeBin, "dist/" + a.hook, "dist/" + a.qmdTool, broker,
        std::string("dist/reMarkable_zh_CN.qm"), std::string("dist/reMarkable_zh_TW.qm"),
        std::string("dist/reMarkable_ja.qm"), std::string("dist/reMarkable_ko.qm"), std::string("qmd/zh_CN.rcc")})
    if (!b.Has(req))
      return core::fail(core::errorT("安装包缺必备产物 %s", "bundle is missing required file %s", req));

  // Audio stays optional: without its tar the plan simply leaves it out.
  const std::string audio = "vendor/audio/tovik-audio-" + a.ext + ".tar.gz";
  p.DeployAudio = b.Has(audio);
  // Always false in this plan.
  p.Librarian = false;
  if (p.NeedXovi) {
    p.xoviTar = "vendor/xovi/xovi-" + a.xovi + ".tar.gz";
    if (!b.Has(p.xoviTar) || !b.Has("vendor/xovi/xochitl-xovi"))
      return core::fail(core::errorT("设备没有 xovi 且安装包不含 vendor/xovi, 无法自动部署",
                                     "the device has no xovi and the bundle has no vendor/xovi; cannot deploy automatically"));
  }
  // armv7l gets a bare header; other architectures wait for /home before xochitl starts.
  p.zzHeader = p.Arch == "armv7l" ? std::string("[Unit]") : waitForHomeHeader();
  // Injection needs both libraries; with only one, neither is deployed, nor are the QML files at
  // 536.
  p.QMLInject = b.Has("dist/" + a.qmlInject) && b.Has("dist/" + a.qmlInjectImpl);

  const std::string kit(kKit), rebuilder(kRebuilder), bin = kit + "bin/";
  const std::string compiled = kit + "compiled-qmd/" + p.FWID + "/";
  // Turns a fixed mode into the per-name callback that addEach expects.
  auto fixed = [](std::int64_t mode) { return [mode](const std::string&) { return mode; }; };
  FileMap map(b);
  for (const char* s : {"scripts/version-switcher.sh", "installer/reenable.sh", "installer/fw-upgrade.sh",
                        "installer/precheck.sh", "installer/qml-inject-lib.sh", "installer/ota-watch.sh"})
    map.add(s, bin + fileName(s), 0755);
  map.add("dist/" + p.imeBin, bin + "ime-server", 0755);
  if (p.DeployRime) {
    map.add("dist/rime-prebuilt.tar.gz", kit + "rime-stage/rime-prebuilt.tar.gz", 0644);
    map.add("dist/rime-runtime-data.tar.gz", kit + "rime-stage/rime-runtime-data.tar.gz", 0644);
  }
  if (p.DeployAudio) map.add(audio, kit + "audio-stage/tovik-audio.tar.gz", 0644);
  map.add("dist/" + a.hook, bin + "ime_hook.so", 0755);
  map.add("dist/" + a.qmdTool, bin + "qmd-tool", 0755);
  if (p.QMLInject) {
    map.add("dist/" + a.qmlInject, bin + "qml_inject.so", 0755);
    map.add("dist/" + a.qmlInjectImpl, bin + "qml_inject_impl.so", 0755);
    for (const char* f : {"adv_panel.qml", "glyph_ai_button.qml", "text_ai_button.qml", "pinyin_ime.qml", "icon_ai.svg"})
      map.add(std::string("intercept/qml-inject/") + f, bin + f, 0755);
  }
  // The veyra trees keep their bundle path under the kit; a file is made executable only when its
  // path contains "/bin/".
  for (std::string_view prefix : {"veyra/shell/", "veyra/kit/", "veyra/apps/", "veyra/hooks/", "veyra/themes/"})
    map.addEach(prefix, "", [&](const std::string& n) { return kit + n; },
                [](const std::string& n) -> std::int64_t { return n.find("/bin/") != std::string::npos ? 0755 : 0644; });
  map.addEach("qmd-src/", ".qmd", [&](const std::string& n) { return kit + n; }, fixed(0644));
  // Compiled .qmd files are flattened into the directory for this firmware's ID, so compiled
  // output from other firmware stays apart.
  map.addEach("dist/", ".qmd", [&](const std::string& n) { return compiled + fileName(n); }, fixed(0644));
  // The same member goes to several device paths; each is its own entry, and its size counts each
  // time in TotalBytes and CheckSpace.
  map.add("qmd/pinyin_interceptor.qmd", compiled + "pinyin_interceptor.qmd", 0644);
  map.add("qmd/pinyin_interceptor.qmd", kit + "static/pinyin_interceptor.qmd", 0644);
  map.add("qmd/zh_CN.rcc", kit + "static/zh_CN.rcc", 0644);
  for (const char* l : kLangs)
    map.add(std::string("dist/reMarkable_") + l + ".qm", kit + "static/reMarkable_" + l + ".qm", 0644);
  map.add("veyra-dist/" + a.backend, "/home/root/slatehaven/veyra-server", 0755);
  map.add("veyra/static/qr.html", "/home/root/slatehaven/static/qr.html", 0644);
  map.add("qmd/pinyin_interceptor.qmd", kit + "qmd/pinyin_interceptor.qmd", 0644);
  map.add("qmd/zh_CN.rcc", kit + "qmd/zh_CN.rcc", 0644);
  map.add("qmd/zh_CN/keyboard_layout.json", kit + "qmd/zh_CN/keyboard_layout.json", 0644);
  for (const char* f : {"advanced_panel.qmd", "language_zh_cn.qmd", "ai_text_button.qmd"})
    map.add(std::string("dist/") + f, rebuilder + f, 0644);
  map.add("qmd/pinyin_interceptor.qmd", rebuilder + "pinyin_interceptor.qmd", 0644);
  map.add("qmd/zh_CN.rcc", rebuilder + "zh_CN.rcc", 0644);
  map.addEach("assets/chess/", "", [&](const std::string& n) { return rebuilder + "chess/" + fileName(n); }, fixed(0644));
  map.add(broker, "/home/root/xovi/extensions.d/xovi-message-broker.so", 0755);
  // These land on /usr, the only entries CheckSpace counts against /.
  for (const char* l : kLangs)
    map.add(std::string("dist/reMarkable_") + l + ".qm",
            std::string("/usr/share/remarkable/xochitl/translations/reMarkable_") + l + ".qm", 0644);
  // Unit files are only staged in /tmp here, flattened by file name.
  map.addEach("systemd/", "", [](const std::string& n) { return "/tmp/tovikan-systemd-staging/" + fileName(n); },
              fixed(0644));

  p.Files = map.take();
  // Stable, so two entries for one device path keep their map order (the later wins on the tablet).
  std::stable_sort(p.Files.begin(), p.Files.end(),
                   [](const FileEntry& x, const FileEntry& y) { return x.Device < y.Device; });
  // The sum of the entry sizes, duplicate sources included; this is the total the transfer's
  // progress is measured against.
  for (const auto& f : p.Files) p.TotalBytes += f.Size;
  return p;
}

}  // namespace deploy
