// The install's upload stream over a factory bundle, read back with the system's tar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "android/android.h"
#include "bundle/bundle.h"
#include "factory.h"
#include "sim_tablet.h"

namespace fs = std::filesystem;

namespace {

// Temporary directory made with mkdtemp and removed with everything in it when the test ends, so
// each test builds its bundle, archive and extraction under a fresh path.
struct Dir {
  fs::path p;
  Dir() {
    char tmpl[] = "/tmp/veyra-aupload-XXXXXX";
    p = mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(p); }
};

using androidtest::factoryBundle;

TEST(AndroidUpload, FlatEntriesInPlanOrderWithOneTime) {
  Dir d;
  auto path = factoryBundle(d.p, "ok");
  ASSERT_FALSE(path.empty());
  auto b = bundle::Bundle::Open(path, true);
  ASSERT_TRUE(b) << b.error().text();
  std::vector<std::string> names = {"android/boot-android.sh", "android/android-system.tar.gz", "android/propset"};
  std::string bytes;
  // The sink gathers every chunk writeTar emits into one string; returning an empty status lets
  // writing go on.
  auto st = android::writeTar([&](const char* p, size_t n) -> core::Status {
    bytes.append(p, n);
    return {};
  }, **b, names, 1782950400);
  ASSERT_TRUE(st) << st.error().text();
  std::ofstream(d.p / "s.tgz", std::ios::binary) << bytes;
  // The listing checks that each member is a plain 0644 file owned by 0/0, carries the one time
  // passed to writeTar, and sits flat under "./" in the order of names.
  EXPECT_EQ(simtest::runHost("cd " + d.p.string() + " && TZ=UTC tar --numeric-owner --full-time -tvzf s.tgz | "
                             "awk '{print $1, $2, $4, $5, $6}'"),
            "-rw-r--r-- 0/0 2026-07-02 00:00:00 ./boot-android.sh\n"
            "-rw-r--r-- 0/0 2026-07-02 00:00:00 ./android-system.tar.gz\n"
            "-rw-r--r-- 0/0 2026-07-02 00:00:00 ./propset\n");
  fs::create_directories(d.p / "x");
  simtest::runHost("tar -xzf " + (d.p / "s.tgz").string() + " -C " + (d.p / "x").string());
  for (auto& n : names) {
    auto want = (*b)->ReadAll(n);
    ASSERT_TRUE(want);
    // substr(8) drops the 8-character "android/" prefix, matching the flat member names written
    // into the archive.
    std::ifstream f(d.p / "x" / n.substr(8), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(got == *want) << n;
  }
}

TEST(AndroidUpload, DamagedMemberNamesTheEntry) {
  Dir d;
  auto path = factoryBundle(d.p, "crc-damage");
  ASSERT_FALSE(path.empty());
  auto b = bundle::Bundle::Open(path, false);
  ASSERT_TRUE(b) << b.error().text();
  // The sink accepts everything, so the failure can only come from reading the damaged entry, and
  // the error must begin by naming that entry.
  auto st = android::writeTar([](const char*, size_t) -> core::Status { return {}; }, **b,
                              {"android/android-kernel-revert.service.tmpl"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("打包 android/android-kernel-revert.service.tmpl: ")) << st.error().text();
}

}  // namespace
