// The deployment plan from a manifest and a device record: the checks and their
// order, the architecture table, the file map, the hidden fields and the JSON form.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "bundle/bundle.h"
#include "deploy/deploy.h"
#include "i18n/i18n.h"
#include "zipmaker.h"

namespace fs = std::filesystem;
using bundletest::Member;

namespace {

// Every member a full Veyra bundle carries for one architecture's names.
std::vector<std::string> fullMembers(const std::string& arch) {
  // Only the exact string armv7l selects the 32-bit names; any other arch gets the aarch64 set.
  // Some aarch64 members carry no suffix at all, e.g. dist/ime-server and dist/ime_hook.so.
  bool arm = arch == "armv7l";
  std::string ext = arm ? "armv7" : "aarch64";
  // Also lists members no rule maps (veyra/other/x.txt, qmd-src/readme.txt), so
  // FileMapModesOrderAndTotal can show that they are left out of the plan.
  std::vector<std::string> m = {
      "scripts/version-switcher.sh", "installer/reenable.sh", "installer/fw-upgrade.sh", "installer/precheck.sh",
      "installer/qml-inject-lib.sh", "installer/ota-watch.sh",
      arm ? "dist/ime-server-armv7" : "dist/ime-server",
      arm ? "dist/ime-server-rime-armv7" : "dist/ime-server-rime-aarch64",
      "dist/rime-prebuilt.tar.gz", "dist/rime-runtime-data.tar.gz",
      "vendor/audio/tovik-audio-" + ext + ".tar.gz",
      arm ? "dist/ime_hook-armv7.so" : "dist/ime_hook.so",
      arm ? "dist/qmd-tool-armv7" : "dist/qmd-tool-aarch64",
      arm ? "dist/qml_inject-armv7.so" : "dist/qml_inject-aarch64.so",
      arm ? "dist/qml_inject_impl-armv7.so" : "dist/qml_inject_impl-aarch64.so",
      "intercept/qml-inject/adv_panel.qml", "intercept/qml-inject/icon_ai.svg",
      "veyra/shell/Veyra.qml", "veyra/apps/notes/bin/notes", "veyra/apps/notes/app.json", "veyra/themes/t.json",
      "veyra/static/qr.html", "veyra/other/x.txt",
      "qmd-src/a.qmd", "qmd-src/readme.txt", "dist/advanced_panel.qmd",
      "qmd/pinyin_interceptor.qmd", "qmd/zh_CN.rcc", "qmd/zh_CN/keyboard_layout.json",
      "dist/reMarkable_zh_CN.qm", "dist/reMarkable_zh_TW.qm", "dist/reMarkable_ja.qm", "dist/reMarkable_ko.qm",
      arm ? "veyra-dist/veyra-server-armv7" : "veyra-dist/veyra-server-aarch64",
      "assets/chess/board.svg",
      "vendor/extensions/xovi-message-broker-" + ext + ".so",
      "systemd/slatehaven.service",
      "veyra-systemd/zz-veyra.conf", "vendor/xovi/xochitl-xovi",
      arm ? "vendor/xovi/xovi-arm32.tar.gz" : "vendor/xovi/xovi-aarch64.tar.gz",
      "third_party/appload/" + ext + "/appload.so",
  };
  return m;
}

// A record every check accepts: no Android mode, no foreign launcher, a known model key (rm2 for
// armv7l, else rmpp) and xovi already present. With it NewPlan gives no warnings, as the last line
// of UnknownModelGetsOneWarningInTheCurrentLanguage confirms.
probe::Info deviceInfo(const std::string& arch) {
  probe::Info i;
  i.Arch = arch;
  i.ModelKey = arch == "armv7l" ? "rm2" : "rmpp";
  i.FWVersion = "20260702000000";
  i.IMGVersion = "3.28";
  i.Resolution = "2160x2880";
  i.HaveXovi = true;
  return i;
}

class PlanTest : public ::testing::Test {
 protected:
  // Messages are compared as English text, so every test starts in English; tests that switch to
  // Chinese rely on TearDown to leave it there again.
  void SetUp() override {
    i18n::Set("en");
    // The process id keeps concurrently running test binaries from sharing one bundle directory.
    dir_ = fs::temp_directory_path() / ("veyra-plan-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The opened bundles are released before their zip files are deleted from the directory.
    bundles_.clear();
    fs::remove_all(dir_);
    i18n::Set("zh");
  }
  // A bundle of the named members (content: the name repeated `times` times).
  bundle::Bundle& make(const std::vector<std::string>& names, const std::string& component = "veyra",
                       const std::string& version = "v1.2.1") {
    std::vector<Member> ms;
    for (const auto& n : names) ms.push_back({n, n + "\n"});
    // The manifest is built from the listed members before it is appended itself, so it never
    // describes manifest.json; the version is then replaced with the caller's (empty in the JSON
    // test).
    auto man = bundletest::manifestFor(ms, component);
    man["version"] = version;
    ms.push_back({"manifest.json", man.dump()});
    // Names follow the count of bundles opened so far (b0.zip, b1.zip, ...), so several make calls
    // in one test never overwrite each other.
    auto path = dir_ / ("b" + std::to_string(bundles_.size()) + ".zip");
    bundletest::writeZip(path.string(), ms);
    auto b = bundle::Bundle::Open(path.string(), false);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
    // The vector holds shared pointers, so the returned reference stays valid when later make
    // calls grow the vector.
    bundles_.push_back(*b);
    return *bundles_.back();
  }
  // Takes v by copy and returns it without the dropped names; names in drop that v lacks are
  // ignored.
  static std::vector<std::string> without(std::vector<std::string> v, const std::set<std::string>& drop) {
    std::erase_if(v, [&](const std::string& s) { return drop.contains(s); });
    return v;
  }
  fs::path dir_;
  std::vector<std::shared_ptr<bundle::Bundle>> bundles_;
};

// Gives the first entry for that device path, or nullptr. The pointer points into p.Files and is
// valid only while the plan lives.
const deploy::FileEntry* find(const deploy::Plan& p, const std::string& device) {
  for (const auto& f : p.Files)
    if (f.Device == device) return &f;
  return nullptr;
}

// Each row passes the checks before the one it targets and fails every later one, so the error
// named shows which check runs first. The order is component, Android mode, foreign launcher,
// architecture. The armv7 row shows the arch must match armv7l exactly.
TEST_F(PlanTest, ChecksRunInOrder) {
  auto& android = make({"android/x"}, "android-rmppm");
  auto& veyra = make(fullMembers("aarch64"));
  struct Case {
    bool androidBundle, androidMode;
    std::string foreign, arch, want;
  } cases[] = {
      {true, true, "rmtool.conf", "x86_64", "bundle component is android-rmppm, not veyra"},
      {false, true, "rmtool.conf", "x86_64", "the device is in Android mode; return to the reMarkable system first"},
      {false, false, "rmtool.conf", "x86_64", "another tool has taken over how the system UI starts (rmtool.conf, e.g. rmtool)"},
      {false, false, "", "x86_64", "unsupported architecture: x86_64 (only aarch64 / armv7l)"},
      {false, false, "", "armv7", "unsupported architecture: armv7 (only aarch64 / armv7l)"},
  };
  for (const auto& c : cases) {
    auto info = deviceInfo("aarch64");
    info.InAndroidMode = c.androidMode;
    info.ForeignLauncher = c.foreign;
    info.Arch = c.arch;
    auto p = deploy::NewPlan(c.androidBundle ? android : veyra, info);
    ASSERT_FALSE(p) << c.want;
    // A prefix comparison: the test pins only how each message begins.
    EXPECT_TRUE(p.error().text().starts_with(c.want)) << p.error().text();
  }
  // Messages take the language set when NewPlan runs; here mips is rejected in Chinese.
  i18n::Set("zh");
  auto p = deploy::NewPlan(veyra, [] { auto i = deviceInfo("mips"); return i; }());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "不支持的架构: mips (仅支持 aarch64 / armv7l)");
}

TEST_F(PlanTest, ArchitectureRowsAndHiddenFields) {
  struct Case {
    std::string arch, ime, backend, xoviTar, broker, hookSrc;
  } cases[] = {
      {"armv7l", "ime-server-rime-armv7", "veyra-server-armv7", "vendor/xovi/xovi-arm32.tar.gz",
       "vendor/extensions/xovi-message-broker-armv7.so", "dist/ime_hook-armv7.so"},
      {"aarch64", "ime-server-rime-aarch64", "veyra-server-aarch64", "vendor/xovi/xovi-aarch64.tar.gz",
       "vendor/extensions/xovi-message-broker-aarch64.so", "dist/ime_hook.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    auto& b = make(fullMembers(c.arch));
    auto info = deviceInfo(c.arch);
    // Without xovi on the device the plan must bring its own, which makes NeedXovi and the
    // arch-specific xoviTar visible.
    info.HaveXovi = false;
    auto p = deploy::NewPlan(b, info);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->imeBin, c.ime);
    EXPECT_EQ(p->veyraBin, c.backend);
    EXPECT_TRUE(p->NeedXovi);
    EXPECT_EQ(p->xoviTar, c.xoviTar);
    EXPECT_TRUE(p->DeployRime && p->DeployAudio && p->QMLInject);
    EXPECT_FALSE(p->Librarian);
    auto* broker = find(*p, "/home/root/xovi/extensions.d/xovi-message-broker.so");
    ASSERT_NE(broker, nullptr);
    EXPECT_EQ(broker->Source, c.broker);
    EXPECT_EQ(broker->Mode, 0755);
    ASSERT_NE(find(*p, "/home/root/tovikan/bin/ime_hook.so"), nullptr);
    // For aarch64 the hook source has no suffix, unlike the armv7 one.
    EXPECT_EQ(find(*p, "/home/root/tovikan/bin/ime_hook.so")->Source, c.hookSrc);
    ASSERT_NE(find(*p, "/home/root/tovikan/bin/ime-server"), nullptr);
    // The full bundle carries every sentence-input member, so ime-server comes from the rime
    // build.
    EXPECT_EQ(find(*p, "/home/root/tovikan/bin/ime-server")->Source, "dist/" + c.ime);
    // On armv7l the header is bare. On aarch64 it adds an ExecStartPre loop that waits, one second
    // per try, until /home shows in /proc/mounts. The leading '-' and the closing true keep the
    // step from ever failing the unit.
    if (c.arch == "armv7l") {
      EXPECT_EQ(p->zzHeader, "[Unit]");
    } else {
      EXPECT_EQ(p->zzHeader.size(), 184u);
      EXPECT_TRUE(p->zzHeader.starts_with("[Unit]\n\n[Service]\nExecStartPre=-/bin/sh -c 'for n in 1 2 3 "));
      EXPECT_TRUE(p->zzHeader.ends_with("25; do grep -q \" /home \" /proc/mounts && break; sleep 1; done; true'"));
    }
  }
}

// Without the runtime data the rime set is incomplete: DeployRime is off, the plain
// dist/ime-server is installed and nothing is staged for rime. Once the rime set is off, that
// plain binary becomes required, as the second plan shows.
TEST_F(PlanTest, SentenceInputNeedsAllThreeMembers) {
  auto full = fullMembers("aarch64");
  auto noRuntime = without(full, {"dist/rime-runtime-data.tar.gz"});
  auto p = deploy::NewPlan(make(noRuntime), deviceInfo("aarch64"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->DeployRime);
  EXPECT_EQ(find(*p, "/home/root/tovikan/bin/ime-server")->Source, "dist/ime-server");
  EXPECT_EQ(find(*p, "/home/root/tovikan/rime-stage/rime-prebuilt.tar.gz"), nullptr);

  auto q = deploy::NewPlan(make(without(noRuntime, {"dist/ime-server"})), deviceInfo("aarch64"));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "bundle is missing required file dist/ime-server");
}

TEST_F(PlanTest, FirstMissingRequiredFileIsNamed) {
  // Dropping the rime binary makes dist/ime-server required. In rows that drop two members, the
  // one named is the one checked first: veyra-server before zh_CN.rcc, ime_hook before the .qm
  // files, and the .qm files before the rcc.
  auto full = without(fullMembers("aarch64"), {"dist/ime-server-rime-aarch64"});
  struct Case {
    std::set<std::string> drop;
    std::string named;
  } cases[] = {
      {{"veyra-dist/veyra-server-aarch64", "qmd/zh_CN.rcc"}, "veyra-dist/veyra-server-aarch64"},
      {{"dist/ime_hook.so", "dist/reMarkable_ko.qm"}, "dist/ime_hook.so"},
      {{"dist/qmd-tool-aarch64"}, "dist/qmd-tool-aarch64"},
      {{"vendor/extensions/xovi-message-broker-aarch64.so"}, "vendor/extensions/xovi-message-broker-aarch64.so"},
      {{"dist/reMarkable_ja.qm", "qmd/zh_CN.rcc"}, "dist/reMarkable_ja.qm"},
      {{"qmd/zh_CN.rcc"}, "qmd/zh_CN.rcc"},
  };
  for (const auto& c : cases) {
    auto p = deploy::NewPlan(make(without(full, c.drop)), deviceInfo("aarch64"));
    ASSERT_FALSE(p) << c.named;
    EXPECT_EQ(p.error().text(), "bundle is missing required file " + c.named);
  }
}

TEST_F(PlanTest, MissingXoviNeedsTheBundlesXovi) {
  auto info = deviceInfo("aarch64");
  info.HaveXovi = false;
  // Either member missing is enough to refuse once the device lacks xovi.
  for (std::string drop : {"vendor/xovi/xochitl-xovi", "vendor/xovi/xovi-aarch64.tar.gz"}) {
    auto p = deploy::NewPlan(make(without(fullMembers("aarch64"), {drop})), info);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(),
              "the device has no xovi and the bundle has no vendor/xovi; cannot deploy automatically");
  }
  // With xovi on the tablet the bundle's copy is not needed, and never a tar entry.
  auto p = deploy::NewPlan(make(without(fullMembers("aarch64"), {"vendor/xovi/xochitl-xovi"})),
                           deviceInfo("aarch64"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->NeedXovi);
  EXPECT_EQ(p->xoviTar, "");
  // With xovi on the device, no source from vendor/xovi/, veyra-systemd/ or third_party/ is
  // planned, although the bundle still holds all of them except xochitl-xovi.
  for (const auto& f : p->Files) {
    EXPECT_FALSE(f.Source.starts_with("vendor/xovi/") || f.Source.starts_with("veyra-systemd/") ||
                 f.Source.starts_with("third_party/"))
        << f.Source;
  }
}

TEST_F(PlanTest, UnknownModelGetsOneWarningInTheCurrentLanguage) {
  auto& b = make(fullMembers("aarch64"));
  auto info = deviceInfo("aarch64");
  info.ModelKey = "unknown";
  // Only the unknown model key differs from an accepted record. The warning quotes the resolution
  // and the arch, and is rendered in the language current at NewPlan time.
  auto p = deploy::NewPlan(b, info);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Warnings.size(), 1u);
  EXPECT_EQ(p->Warnings[0],
            "Unrecognized model (resolution 2160x2880); deploying by architecture aarch64. On unsupported firmware the "
            "fail-open precheck falls back to no injection");
  i18n::Set("zh");
  p = deploy::NewPlan(b, info);
  ASSERT_EQ(p->Warnings.size(), 1u);
  EXPECT_EQ(p->Warnings[0], "未识别的机型 (分辨率 2160x2880), 按架构 aarch64 部署; 未适配固件会由 fail-open 预检自动降级为不注入");
  EXPECT_TRUE(deploy::NewPlan(b, deviceInfo("aarch64"))->Warnings.empty());
}

TEST_F(PlanTest, FirmwareIdentityKeysTheCompiledPatches) {
  struct Case {
    std::string fw, img, id;
  } cases[] = {{"20260702000000", "3.28", "20260702000000-3.28"},
               {"20260702000000", "", "20260702000000"},
               {"", "3.28", ""}};
  auto& b = make(fullMembers("aarch64"));
  // FWID joins FWVersion and IMGVersion with '-'. An empty IMGVersion leaves the firmware version
  // alone, and an empty FWVersion gives an empty id even when IMGVersion is set. The compiled-qmd
  // path then has an empty directory part.
  for (const auto& c : cases) {
    auto info = deviceInfo("aarch64");
    info.FWVersion = c.fw;
    info.IMGVersion = c.img;
    auto p = deploy::NewPlan(b, info);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->FWID, c.id);
    EXPECT_NE(find(*p, "/home/root/tovikan/compiled-qmd/" + c.id + "/advanced_panel.qmd"), nullptr) << c.id;
  }
}

TEST_F(PlanTest, FileMapModesOrderAndTotal) {
  auto& b = make(fullMembers("aarch64"));
  auto p = deploy::NewPlan(b, deviceInfo("aarch64"));
  ASSERT_TRUE(p);
  struct Want {
    std::string device, source;
    std::int64_t mode;
  } wants[] = {
      {"/home/root/tovikan/veyra/apps/notes/bin/notes", "veyra/apps/notes/bin/notes", 0755},
      {"/home/root/tovikan/veyra/apps/notes/app.json", "veyra/apps/notes/app.json", 0644},
      {"/home/root/tovikan/veyra/shell/Veyra.qml", "veyra/shell/Veyra.qml", 0644},
      {"/home/root/tovikan/bin/icon_ai.svg", "intercept/qml-inject/icon_ai.svg", 0755},
      {"/home/root/tovikan/bin/precheck.sh", "installer/precheck.sh", 0755},
      {"/home/root/tovikan/bin/version-switcher.sh", "scripts/version-switcher.sh", 0755},
      {"/home/root/slatehaven/static/qr.html", "veyra/static/qr.html", 0644},
      {"/home/root/tovikan/qmd-src/a.qmd", "qmd-src/a.qmd", 0644},
      {"/home/root/xovi/exthome/qt-resource-rebuilder/chess/board.svg", "assets/chess/board.svg", 0644},
      {"/home/root/xovi/exthome/qt-resource-rebuilder/advanced_panel.qmd", "dist/advanced_panel.qmd", 0644},
      {"/usr/share/remarkable/xochitl/translations/reMarkable_ko.qm", "dist/reMarkable_ko.qm", 0644},
      {"/tmp/tovikan-systemd-staging/slatehaven.service", "systemd/slatehaven.service", 0644},
      {"/home/root/tovikan/audio-stage/tovik-audio.tar.gz", "vendor/audio/tovik-audio-aarch64.tar.gz", 0644},
  };
  for (const auto& w : wants) {
    auto* f = find(*p, w.device);
    ASSERT_NE(f, nullptr) << w.device;
    EXPECT_EQ(f->Source, w.source);
    EXPECT_EQ(f->Mode, w.mode) << w.device;
    // Holds because make writes each member as its name plus a newline.
    EXPECT_EQ(f->Size, static_cast<std::int64_t>(w.source.size() + 1));
  }
  // Unmapped members stay out: another prefix, a non-.qmd source.
  for (const auto& f : p->Files) EXPECT_NE(f.Source, "veyra/other/x.txt");
  EXPECT_EQ(find(*p, "/home/root/tovikan/qmd-src/readme.txt"), nullptr);

  int feeds = 0;
  std::int64_t total = 0;
  // Strictly ascending device paths mean the list is sorted and holds each device path once.
  for (size_t i = 0; i < p->Files.size(); ++i) {
    total += p->Files[i].Size;
    feeds += p->Files[i].Source == "qmd/pinyin_interceptor.qmd";
    if (i > 0) {
      EXPECT_LT(p->Files[i - 1].Device, p->Files[i].Device);
    }
  }
  // The pinyin interceptor is the source of four different device paths.
  EXPECT_EQ(feeds, 4);
  EXPECT_EQ(p->TotalBytes, total);
}

// Required members only, with an empty bundle version: the plan still builds, with qmlInject off
// because the inject libraries are absent.
TEST_F(PlanTest, JsonKeysInOrderAndArraysNeverNull) {
  // The smallest bundle a plan accepts: the required members alone.
  auto p = deploy::NewPlan(
      make({"veyra-dist/veyra-server-aarch64", "dist/ime-server", "dist/ime_hook.so", "dist/qmd-tool-aarch64",
            "vendor/extensions/xovi-message-broker-aarch64.so", "dist/reMarkable_zh_CN.qm",
            "dist/reMarkable_zh_TW.qm", "dist/reMarkable_ja.qm", "dist/reMarkable_ko.qm", "qmd/zh_CN.rcc"},
           "veyra", ""),
      deviceInfo("aarch64"));
  ASSERT_TRUE(p) << p.error().text();
  // ordered_json keeps insertion order, so the key list below is the serializer's own order.
  nlohmann::ordered_json j = *p;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "modelKey", "fwVersion", "fwId", "bundleVersion", "needXovi",
                                            "deployRime", "deployAudio", "qmlInject", "librarian", "files",
                                            "totalBytes", "warnings"}));
  EXPECT_TRUE(j["warnings"].is_array() && j["warnings"].empty());
  // 5 + 3 + 4×2 = 16 entries. Entries sort by device path, so the slatehaven backend comes first.
  // Mode 493 is 0755 in decimal.
  EXPECT_EQ(j["files"].size(), 16u);  // five single members, the rcc three times, each .qm twice
  EXPECT_EQ(j["files"][0].dump(), R"({"device":"/home/root/slatehaven/veyra-server","source":"veyra-dist/veyra-server-aarch64","mode":493,"size":32})");
  EXPECT_FALSE(j["qmlInject"].get<bool>());
  // zzHeader is kept off the JSON form.
  EXPECT_EQ(j.dump().find("zzHeader"), std::string::npos);
}

TEST(FWNumber, Table) {
  struct {
    const char* in;
    std::int64_t want;
  } cases[] = {{"20260702000000\n", 20260702000000}, {" \t20250612101530\r\n", 20250612101530},
               {"3.28", 0}, {"", 0}, {"-5", -5}, {"12a", 0}, {"99999999999999999999", 0}};
  // Surrounding whitespace is trimmed and a sign is accepted. Trailing text, a dot, empty input or
  // a value too large for int64 all give 0.
  for (const auto& c : cases) EXPECT_EQ(deploy::FWNumber(c.in), c.want) << c.in;
}

}  // namespace

// The free space the probe measured against what the plan writes on each file
// system: / gets the firmware's translations, /home everything else and the
// copies of those translations.
TEST(CheckSpace, RefusesWithTheFileSystemAndTheAmounts) {
  deploy::Plan p;
  // Sizes are bytes: 50, 3 and 1 MiB by the shifts.
  p.Files = {{"/home/root/tovikan/bin/ime-server", "a", 0755, 50 << 20},
             {"/usr/share/remarkable/xochitl/translations/reMarkable_ko.qm", "b", 0644, 3 << 20},
             {"/tmp/tovikan-systemd-staging/x.service", "c", 0644, 1 << 20}};
  struct Case {
    std::int64_t rootMB, homeMB;
    const char* want;  // "" when it fits
  } cases[] = {
      {7, 85, ""},
      {6, 85,
       "not enough free space on the tablet's / file system: the install needs 7 MB, 6 MB are free; nothing on "
       "the device was changed"},
      {0, 10000, "not enough free space on the tablet's / file system: the install needs 7 MB, 0 MB are free; "
                 "nothing on the device was changed"},
      {100, 84, "not enough free space on the tablet's /home file system: the install needs 85 MB, 84 MB are free; "
                "nothing on the device was changed"},
  };
  i18n::Set("en");
  for (const auto& c : cases) {
    probe::Info info;
    info.RootFreeMB = c.rootMB;
    info.HomeFreeMB = c.homeMB;
    auto st = deploy::CheckSpace(p, info);
    SCOPED_TRACE(c.want);
    // A non-empty expected message means a refusal is expected.
    if (*c.want) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
  }
  i18n::Set("zh");
  // Only HomeFreeMB is set; the message shows RootFreeMB left at 0, so / is refused.
  probe::Info full;
  full.HomeFreeMB = 10000;
  auto st = deploy::CheckSpace(p, full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "设备的 / 分区空间不足: 安装需要 7 MB, 只剩 0 MB; 设备未改动");
}

// The read-back after a failed step: the record's state, and the first file system
// that is (nearly) full as df names it, repaired to text for the message.
TEST(ParseOutcome, Table) {
  // Input is a state line, a "---" separator, then df lines (device, size, used, available, use%,
  // mount). The state is trimmed. freeKB is the Available field of the first line at 100% or more
  // with a numeric Available. Non-numeric Available values such as "-", "12abc" or "0x10" are
  // unknown and skipped, and short lines are ignored. Invalid UTF-8 bytes in the mount each become
  // U+FFFD.
  struct Case {
    std::string in, state, disk;
    std::int64_t freeKB;
  } cases[] = {
      {"undone\n---\n/dev/root 258048 258000 48 100% /\n/dev/mmcblk2p4 6967296 1 6900000 1% /home\n", "undone", "/", 48},
      {"undo-incomplete\n---\n/dev/root 258048 1000 200000 1% /\n/dev/mmcblk2p4 6967296 6967000 0 100% /home\n",
       "undo-incomplete", "/home", 0},
      {"done\n---\n/dev/root 258048 1000 200000 1% /\n", "done", "", 0},
      {"  running \n---\nshort line\n", "running", "", 0},
      {"no separator", "", "", 0},
      {"undone\n---\n/dev/x 1 1 12 100% /mnt/\xff\xfe", "undone", "/mnt/\xEF\xBF\xBD\xEF\xBF\xBD", 12},
      // An "Available" that is not a number is unknown, not a full disk: the next
      // line still counts.
      {"undone\n---\nnone - - - - /dev/shm\n/dev/root 258048 258000 48 100% /\n", "undone", "/", 48},
      {"undone\n---\n/dev/root 258048 1000 12abc 1% /\n/dev/p4 9 9 x 100% /home\n", "undone", "", 0},
      {"undone\n---\n/dev/root 258048 1000 0x10 1% /\n", "undone", "", 0},
      // Over-full (GNU df counts past the reserve): full.
      {"undone\n---\n/dev/p4 100 110 -10 110% /home\n", "undone", "/home", -10},
  };
  for (const auto& c : cases) {
    auto o = deploy::parseOutcome(c.in);
    // Every row counts as read, even one without a separator, which leaves all fields empty.
    EXPECT_TRUE(o.read) << c.in;
    EXPECT_EQ(o.state, c.state) << c.in;
    EXPECT_EQ(o.fullDisk, c.disk) << c.in;
    EXPECT_EQ(o.freeKB, c.freeKB) << c.in;
  }
}
