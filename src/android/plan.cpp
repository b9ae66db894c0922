/*
 * Checks whether the connected tablet and the opened bundle allow a single-slot Android install,
 * and builds the Plan the page shows and the install run follows. NewPlan fails outright only when
 * the bundle belongs to another component. Every other problem is appended to Blockers, so the
 * user sees them all at once, and advisories go to Warnings. It also lists the "android/" entries
 * to upload, with their total size, and checks free space on / and /home; rootNeedMB and ceilMB do
 * the space arithmetic. to_json turns the result into the JSON the page reads.
 */
#include "android/plan.h"

#include <algorithm>

#include "deploy/deploy.h"
#include "i18n/i18n.h"

namespace android {
using i18n::T;

// Built once on first call and returned by reference for the life of the program. The names carry
// no "android/" prefix; NewPlan adds it when it looks them up in the manifest.
const std::vector<std::string>& requiredEntries() {
  static const std::vector<std::string> names = {
      "fitImage.ahab-android", "modules.tar.gz",         "rm-android-init-ss",
      "rm-touch-relay",        "rm-epd-bridge",          "rm-native-controls",
      "propset",               "boot-android.sh",        "init-wrapper.tmpl.sh",
      "android-kernel-revert.service.tmpl",              "udhcpd-usb.conf",
      "udhcpd-usb1.conf",      "rm-wifi-config"};
  return names;
}

// ordered_json keeps keys in insertion order, so the page receives them in the order written here.
// Found by argument-dependent lookup when a Plan is converted to ordered_json.
void to_json(nlohmann::ordered_json& j, const Plan& p) {
  // The lists are arrays even when empty: the page iterates them without checks.
  j = nlohmann::ordered_json::object();
  j["fwVersion"] = p.FWVersion;
  j["slot"] = p.Slot;
  j["hasSystemPkg"] = p.HasSystemPkg;
  j["replaceSystem"] = p.ReplaceSystem;
  j["systemPresent"] = p.SystemPresent;
  j["files"] = nlohmann::ordered_json::array();
  for (auto& f : p.Files) j["files"].push_back(f);
  j["totalBytes"] = p.TotalBytes;
  j["warnings"] = nlohmann::ordered_json::array();
  for (auto& w : p.Warnings) j["warnings"].push_back(w);
  j["blockers"] = nlohmann::ordered_json::array();
  for (auto& b : p.Blockers) j["blockers"].push_back(b);
}

namespace {
// Rounds up to whole decimal megabytes: 0 gives 0, 1 byte gives 1, 1,000,000 gives 1 and 1,000,001
// gives 2.
std::int64_t ceilMB(std::int64_t bytes) { return (bytes + 1'000'000 - 1) / 1'000'000; }

// What / takes: the kernel, the unpacked modules (several times their package)
// and the host programs, with a margin; never less than the old fixed floor.
std::int64_t rootNeedMB(const bundle::Manifest& m) {
  std::int64_t bytes = 0;
  for (auto& [name, e] : m.files) {
    // Entries outside "android/" are not installed. The system package is skipped because it is
    // unpacked on /home, not on /.
    if (!name.starts_with("android/") || name == kSystemPkg) continue;
    // A 10,000,000-byte modules package counts as 30,000,000 bytes.
    bytes += name == "android/modules.tar.gz" ? kUnpackFactor * e.size : e.size;
  }
  // A 20,000,000-byte kernel plus that modules package gives 50,000,000 bytes, which is 50 MB,
  // plus the 20 MB margin, so 70 MB, above the 45 MB floor. An empty manifest gives 0 + 20 = 20,
  // so the floor of 45 applies.
  return std::max(kMinRootFreeMB, ceilMB(bytes) + kRootMarginMB);
}

// Used on the active slot name: a slot ending in "p2" is checked against ErrcntA and one ending in
// "p3" against ErrcntB. Any other slot skips the boot error check.
bool endsWith(std::string_view s, std::string_view tail) { return s.size() >= 2 && s.ends_with(tail); }
}  // namespace

core::Result<Plan> NewPlan(const bundle::Manifest& manifest, bool systemPresent, bool replaceSystem,
                           const probe::Info& info) {
  // The only hard failure. Every later problem becomes a blocker instead.
  if (manifest.component != kComponent)
    return core::fail(core::errorT("安装包组件是 %s, 不是 android-rmppm", "the bundle's component is %s, not android-rmppm",
                                   manifest.component));
  Plan p;
  p.FWVersion = info.FWVersion;
  p.Slot = info.ActiveSlot;
  p.SystemPresent = systemPresent;
  p.ReplaceSystem = replaceSystem;

  // Run refuses any plan whose Blockers list is not empty.
  auto& b = p.Blockers;
  if (info.ModelKey != "rmppm")
    b.push_back(T("单槽 Android 目前只支持 reMarkable Paper Pro Move (检测到 ",
                  "single-slot Android supports only the reMarkable Paper Pro Move for now (found ") +
                info.Model + ")");
  if (info.Arch != "aarch64") b.push_back(T("需要 aarch64 设备", "needs an aarch64 device"));
  if (info.InAndroidMode)
    b.push_back(T("设备当前在 Android 模式, 请先回到 reMarkable 系统",
                  "the device is in Android mode; return to the reMarkable system first"));
  if (deploy::FWNumber(info.FWVersion) < kMinFirmware)
    b.push_back(core::format(T("固件 %s 早于 3.28 (20260702), 显示桥不兼容该固件的 EPD 库",
                               "firmware %s is older than 3.28 (20260702); the display bridge does not work with "
                               "that firmware's EPD library"),
                             info.FWVersion));
  // An empty Secboot value does not block. Only a known value other than "unlocked" does.
  if (!info.Secboot.empty() && info.Secboot != "unlocked")
    b.push_back("secboot=" + info.Secboot + T(", 自定义内核无法启动", ": a custom kernel cannot boot"));
  if ((endsWith(info.ActiveSlot, "p2") && info.ErrcntA > 0) || (endsWith(info.ActiveSlot, "p3") && info.ErrcntB > 0))
    b.push_back(core::format(T("当前槽启动错误计数不为 0 (a=%d b=%d), 先正常重启一次让计数清零",
                               "the current slot's boot error count is not 0 (a=%d b=%d); restart normally once to "
                               "clear it"),
                             info.ErrcntA, info.ErrcntB));
  // need lives in the if-initializer so the message can show the same figure that was compared.
  if (auto need = rootNeedMB(manifest); info.RootFreeMB < need)
    b.push_back(core::format(i18n::T("根文件系统 (/) 剩余 %d MB, 本次安装需要至少 %d MB (内核 + 模块 + 宿主程序 + 余量)",
                                     "the root file system (/) has %d MB free; this install needs at least %d MB "
                                     "(kernel, modules, host programs and a margin)"),
                             info.RootFreeMB, need));
  // Adds one blocker per missing entry, in requiredEntries order.
  for (auto& e : requiredEntries())
    if (!manifest.files.contains("android/" + e)) b.push_back(T("安装包缺 android/", "the bundle lacks android/") + e);
  p.HasSystemPkg = manifest.files.contains(std::string(kSystemPkg));
  // Blocks when there is nothing to unpack and no unpacked system on the tablet to reuse.
  if (!p.HasSystemPkg && !systemPresent)
    b.push_back(T("安装包不含 Android 系统包, 设备上也没有 /home/root/android-system",
                  "the bundle has no Android system package, and the device has no /home/root/android-system"));
  // When the system is already present and the user does not replace it, the package stays out of
  // Files and is not uploaded.
  bool unpack = !systemPresent || replaceSystem;

  if (info.AndroidInstalled)
    p.Warnings.push_back(T("本槽已装过单槽 Android, 本次为覆盖更新 (数据目录保留)",
                           "single-slot Android is already installed in this slot; this install updates it (its data "
                           "stays)"));
  if (!info.TovikInstalled)
    p.Warnings.push_back(T(
        "未检测到 tovikan; 高级面板里的 Android 按钮需要 tovikan, 装完可用 boot-android.sh 或本助手进入 Android",
        "the injection kit is not installed, and the advanced panel's Android button needs it; after the install, "
        "start Android with boot-android.sh or with this assistant"));

  // std::map iterates in byte order: the sorted order the stream keeps.
  for (auto& [name, entry] : manifest.files) {
    if (!name.starts_with("android/")) continue;
    if (name == kSystemPkg && !unpack) continue;
    p.Files.push_back(name);
    // TotalBytes covers exactly the uploaded entries. The run uses it for the progress total and
    // the upload message.
    p.TotalBytes += entry.size;
  }
  // /home takes the staged files and, when the system is unpacked, the package
  // again at several times its size.
  bool unpacking = p.HasSystemPkg && unpack;
  std::int64_t stageMB = ceilMB(p.TotalBytes);
  std::int64_t needHome = stageMB + kHomeMarginMB;
  if (unpacking) {
    // The entry exists here, because unpacking requires HasSystemPkg, so at() finds it.
    std::int64_t pkgMB = ceilMB(manifest.files.at(std::string(kSystemPkg)).size);
    // Example: 1,500 MB staged, including a 1,000 MB package, gives 1500 + 3 × 1000 + 64 = 4564,
    // which is above the 4096 floor. Without unpacking, the need is only the staged size plus 64,
    // with no floor.
    needHome = std::max(kMinHomeFreeMB, stageMB + kUnpackFactor * pkgMB + kHomeMarginMB);
  }
  if (info.HomeFreeMB < needHome)
    b.push_back(unpacking
                    ? core::format(i18n::T("/home 剩余 %d MB, 本次安装需要约 %d MB (上传暂存 %d MB + 解包 Android 系统 + 余量)",
                                           "/home has %d MB free; this install needs about %d MB (%d MB of staged "
                                           "upload, the unpacked Android system and a margin)"),
                                   info.HomeFreeMB, needHome, stageMB)
                    : core::format(i18n::T("/home 剩余 %d MB, 本次安装需要约 %d MB (上传暂存 %d MB + 余量)",
                                           "/home has %d MB free; this install needs about %d MB (%d MB of staged "
                                           "upload and a margin)"),
                                   info.HomeFreeMB, needHome, stageMB));
  return p;
}

}  // namespace android
