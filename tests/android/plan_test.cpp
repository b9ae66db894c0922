// The Android install plan as a pure function of the device record and the manifest.
#include <gtest/gtest.h>

#include "android/android.h"
#include "android/plan.h"
#include "i18n/i18n.h"

namespace {

// Baseline record that passes every check: the "none" case expects no blockers, and FWVersion sits
// exactly on the threshold, since one second earlier ("fw-day-before") already blocks.
probe::Info moveRecord() {
  probe::Info i;
  i.Arch = "aarch64";
  i.FWVersion = "20260702000000";
  i.Model = "reMarkable Paper Pro Move";
  i.ModelKey = "rmppm";
  i.ActiveSlot = "/dev/mmcblk0p2";
  i.Secboot = "unlocked";
  i.RootFreeMB = 300;
  i.HomeFreeMB = 20000;
  i.TovikInstalled = true;
  return i;
}

bundle::Manifest fullManifest(bool withSystem = true) {
  bundle::Manifest m;
  m.component = "android-rmppm";
  m.version = "v0.9.0";
  std::int64_t size = 10;
  for (auto& e : android::requiredEntries()) m.files["android/" + e] = {size++, std::string(64, 'a')};
  if (withSystem) m.files["android/android-system.tar.gz"] = {1000, std::string(64, 'b')};
  m.files["README.txt"] = {7, std::string(64, 'c')};
  return m;
}

// One table row: a readable name, a mutation applied to the baseline record, and the exact
// blockers expected in order.
struct BlockerCase {
  const char* name;
  void (*change)(probe::Info&);
  std::vector<std::string> blockers;
};
// googletest calls this to print a parameter on failure, so only the row name is shown instead of
// raw bytes.
void PrintTo(const BlockerCase& c, std::ostream* os) { *os << c.name; }

class Blockers : public ::testing::TestWithParam<BlockerCase> {};

// Each row changes the baseline alone and plans with no system on the device and no replace;
// blockers are compared as a whole vector, so their order matters too.
TEST_P(Blockers, EachConditionAlone) {
  auto info = moveRecord();
  GetParam().change(info);
  auto plan = android::NewPlan(fullManifest(), false, false, info);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Blockers, GetParam().blockers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Blockers,
    ::testing::Values(
        BlockerCase{"none", [](probe::Info&) {}, {}},
        BlockerCase{"paper-pro",
                    [](probe::Info& i) {
                      i.ModelKey = "rmpp";
                      i.Model = "reMarkable Paper Pro";
                    },
                    {"单槽 Android 目前只支持 reMarkable Paper Pro Move (检测到 reMarkable Paper Pro)"}},
        BlockerCase{"rm2",
                    [](probe::Info& i) {
                      // Two fields fail here, so two blockers are expected: the model message
                      // before the architecture one.
                      i.ModelKey = "rm2";
                      i.Model = "reMarkable 2";
                      i.Arch = "armv7l";
                    },
                    {"单槽 Android 目前只支持 reMarkable Paper Pro Move (检测到 reMarkable 2)", "需要 aarch64 设备"}},
        BlockerCase{"android-mode", [](probe::Info& i) { i.InAndroidMode = true; },
                    {"设备当前在 Android 模式, 请先回到 reMarkable 系统"}},
        BlockerCase{"fw-day-before", [](probe::Info& i) { i.FWVersion = "20260701235959"; },
                    {"固件 20260701235959 早于 3.28 (20260702), 显示桥不兼容该固件的 EPD 库"}},
        BlockerCase{"fw-empty", [](probe::Info& i) { i.FWVersion = ""; },
                    {"固件  早于 3.28 (20260702), 显示桥不兼容该固件的 EPD 库"}},
        BlockerCase{"fw-not-a-number", [](probe::Info& i) { i.FWVersion = "3.28.0"; },
                    {"固件 3.28.0 早于 3.28 (20260702), 显示桥不兼容该固件的 EPD 库"}},
        BlockerCase{"fw-blanks-pass", [](probe::Info& i) { i.FWVersion = " 20260702000000\n"; }, {}},
        BlockerCase{"secboot-empty-passes", [](probe::Info& i) { i.Secboot = ""; }, {}},
        BlockerCase{"secboot-locked", [](probe::Info& i) { i.Secboot = "locked"; },
                    {"secboot=locked, 自定义内核无法启动"}},
        BlockerCase{"errcnt-other-slot-passes",
                    [](probe::Info& i) {
                      // With the baseline slot /dev/mmcblk0p2 only counter A is checked, so errors
                      // on B alone do not block.
                      i.ErrcntA = 0;
                      i.ErrcntB = 3;
                    },
                    {}},
        BlockerCase{"errcnt-this-slot",
                    [](probe::Info& i) {
                      i.ErrcntA = 1;
                      i.ErrcntB = 0;
                    },
                    {"当前槽启动错误计数不为 0 (a=1 b=0), 先正常重启一次让计数清零"}},
        BlockerCase{"errcnt-slot-b",
                    [](probe::Info& i) {
                      // Slot p3 maps to counter B; the message still reports both counters.
                      i.ActiveSlot = "/dev/mmcblk0p3";
                      i.ErrcntB = 2;
                    },
                    {"当前槽启动错误计数不为 0 (a=0 b=2), 先正常重启一次让计数清零"}},
        BlockerCase{"errcnt-short-slot-name",
                    [](probe::Info& i) {
                      // The test expects a slot name that matches neither device path to skip the
                      // counter check, even with ErrcntA at 5.
                      i.ActiveSlot = "2";
                      i.ErrcntA = 5;
                    },
                    {}},
        BlockerCase{"root-45-passes", [](probe::Info& i) { i.RootFreeMB = 45; }, {}},
        BlockerCase{"root-44", [](probe::Info& i) { i.RootFreeMB = 44; },
                    {"根文件系统 (/) 剩余 44 MB, 本次安装需要至少 45 MB (内核 + 模块 + 宿主程序 + 余量)"}},
        BlockerCase{"home-4096-passes", [](probe::Info& i) { i.HomeFreeMB = 4096; }, {}},
        BlockerCase{"home-4095", [](probe::Info& i) { i.HomeFreeMB = 4095; },
                    {"/home 剩余 4095 MB, 本次安装需要约 4096 MB (上传暂存 1 MB + 解包 Android 系统 + 余量)"}}),
    [](const auto& info) {
      // googletest test names allow only letters, digits and underscores, so the hyphens in row
      // names are replaced.
      std::string n = info.param.name;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

// The entries are erased in one order but expected in another: the blockers follow the
// required-entries table, one per missing file.
TEST(Plan, MissingEntriesGiveOneBlockerEachInTableOrder) {
  auto m = fullManifest();
  m.files.erase("android/rm-wifi-config");
  m.files.erase("android/modules.tar.gz");
  m.files.erase("android/propset");
  auto plan = android::NewPlan(m, false, false, moveRecord());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Blockers, (std::vector<std::string>{"安装包缺 android/modules.tar.gz", "安装包缺 android/propset",
                                                       "安装包缺 android/rm-wifi-config"}));
}

// Sums every android/ file except the system package; README.txt is left out because it is not
// under android/.
TEST(Plan, SystemPackageGoesOnlyWhenItWillBeUnpacked) {
  auto m = fullManifest();
  std::int64_t required = 0;
  for (auto& [n, e] : m.files)
    if (n.starts_with("android/") && n != "android/android-system.tar.gz") required += e.size;
  auto lowHome = moveRecord();
  // 100 MB is far below the 4096 MB the unpack case asks for, so only the replace plan below
  // should block.
  lowHome.HomeFreeMB = 100;

  // Present, no replace: the package stays home and /home needs room only for the staged files.
  auto kept = android::NewPlan(m, true, false, lowHome);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->HasSystemPkg);
  // 13 files: the required entries without the system package, which stays on the tablet.
  EXPECT_EQ(kept->Files.size(), 13u);
  EXPECT_EQ(kept->TotalBytes, required);
  EXPECT_TRUE(kept->Blockers.empty());
  // The plan's file list is expected in sorted order.
  EXPECT_TRUE(std::is_sorted(kept->Files.begin(), kept->Files.end()));

  // Replace: the package goes, and the space check applies.
  auto replaced = android::NewPlan(m, true, true, lowHome);
  ASSERT_TRUE(replaced);
  // One more file than the kept plan: the system package now goes to the tablet.
  EXPECT_EQ(replaced->Files.size(), 14u);
  EXPECT_EQ(replaced->TotalBytes, required + 1000);
  // The staged bytes total barely over a thousand, yet the message shows 1 MB staged: small totals
  // are reported as a whole megabyte.
  EXPECT_EQ(replaced->Blockers,
            std::vector<std::string>{"/home 剩余 100 MB, 本次安装需要约 4096 MB (上传暂存 1 MB + 解包 Android 系统 + 余量)"});
  for (auto& f : replaced->Files) EXPECT_TRUE(f.starts_with("android/")) << f;
}

// Space comes from the bundle's own sizes: the packages count at several times
// their compressed size once unpacked, and each file system gets a margin.
TEST(Plan, FreeSpaceFollowsTheBundleAndNamesTheFileSystem) {
  auto m = fullManifest();
  // Worked numbers: the staged files total just over 2,030,000,000 bytes, shown as 2031 MB; 2031 +
  // 6000 unpacked + 64 margin = 8095 MB needed on /home.
  m.files["android/android-system.tar.gz"].size = 2'000'000'000;  // 2 GB packed: 6 GB unpacked
  m.files["android/modules.tar.gz"].size = 30'000'000;            // 90 MB unpacked
  auto info = moveRecord();
  info.HomeFreeMB = 5000;  // above the old fixed 4 GB, below what this package needs
  info.RootFreeMB = 100;
  auto plan = android::NewPlan(m, false, false, info);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Blockers,
            (std::vector<std::string>{"根文件系统 (/) 剩余 100 MB, 本次安装需要至少 111 MB (内核 + 模块 + 宿主程序 + 余量)",
                                      "/home 剩余 5000 MB, 本次安装需要约 8095 MB (上传暂存 2031 MB + 解包 Android "
                                      "系统 + 余量)"}));
  // English, for the user who reads the page in English.
  i18n::Set("en");
  plan = android::NewPlan(m, false, false, info);
  // Switched back to zh before the assert, because a failing ASSERT returns at once and would
  // leave English set for later tests.
  i18n::Set("zh");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Blockers[1],
            "/home has 5000 MB free; this install needs about 8095 MB (2031 MB of staged upload, the unpacked "
            "Android system and a margin)");
  // Keeping the system on the tablet: only the staged files and the margin.
  info.HomeFreeMB = 60;
  // With the system kept on the tablet, /home needs staged 31 MB plus the 64 MB margin, so 95 MB
  // in all.
  plan = android::NewPlan(m, true, false, info);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Blockers.back(), "/home 剩余 60 MB, 本次安装需要约 95 MB (上传暂存 31 MB + 余量)");
  // Free space exactly equal to each need (95 on /home, 111 on /) must pass: the checks allow
  // equality.
  info.HomeFreeMB = 95;
  info.RootFreeMB = 111;
  plan = android::NewPlan(m, true, false, info);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Blockers.empty()) << plan->Blockers.front();
}

// With no package in the bundle and none on the device there is nothing to install; once the
// device reports one, even a replace request has no blocker.
TEST(Plan, NoSystemAnywhereBlocks) {
  auto m = fullManifest(false);
  auto none = android::NewPlan(m, false, false, moveRecord());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasSystemPkg);
  EXPECT_EQ(none->Blockers, std::vector<std::string>{"安装包不含 Android 系统包, 设备上也没有 /home/root/android-system"});
  auto reuse = android::NewPlan(m, true, true, moveRecord());
  ASSERT_TRUE(reuse);
  EXPECT_TRUE(reuse->Blockers.empty());
}

// Both warnings fire, and the reinstall notice must come before the missing-tovikan one.
TEST(Plan, WarningsInOrder) {
  auto info = moveRecord();
  info.AndroidInstalled = true;
  info.TovikInstalled = false;
  auto plan = android::NewPlan(fullManifest(), false, false, info);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Warnings.size(), 2u);
  EXPECT_EQ(plan->Warnings[0], "本槽已装过单槽 Android, 本次为覆盖更新 (数据目录保留)");
  EXPECT_TRUE(plan->Warnings[1].starts_with("未检测到 tovikan;"));
}

// A bundle for another component fails the whole call with an error instead of adding a blocker.
TEST(Plan, OtherComponentIsAnError) {
  auto m = fullManifest();
  m.component = "veyra";
  auto plan = android::NewPlan(m, false, false, moveRecord());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "安装包组件是 veyra, 不是 android-rmppm");
}

// ordered_json keeps the serializer's key order, and a default Plan must write empty lists as []
// rather than omitting them or writing null.
TEST(Plan, JsonKeysInOrderWithArraysWhenEmpty) {
  android::Plan p;
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"fwVersion":"","slot":"","hasSystemPkg":false,"replaceSystem":false,"systemPresent":false,)"
            R"("files":[],"totalBytes":0,"warnings":[],"blockers":[]})");
}

}  // namespace

// A step under a bound of its own (the version marker after an install) reports
// the tablet's silence in words, never the context's internal text; other errors
// pass unchanged.
TEST(BoundedStep, DeadlineIsSaidAsTheTabletsSilence) {
  // The message language follows i18n at the time of the call, so it is set first and reset to zh
  // at the end.
  i18n::Set("en");
  // Only the DeadlineExceeded kind is reworded, using the bound in seconds; the context's own text
  // is dropped.
  auto late = android::boundedStepError(core::Error("context deadline exceeded", core::ErrorKind::DeadlineExceeded), 20);
  EXPECT_EQ(late.text(), "the tablet did not answer within 20 seconds");
  // An error of any other kind keeps its text unchanged.
  auto lost = android::boundedStepError(core::Error("connection lost"), 20);
  EXPECT_EQ(lost.text(), "connection lost");
  i18n::Set("zh");
  EXPECT_EQ(android::boundedStepError(core::Error("x", core::ErrorKind::DeadlineExceeded), 20).text(), "设备 20 秒内没有回应");
}
