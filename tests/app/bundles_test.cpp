#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "servers.h"
#include "zipmaker.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::FakeShell;
using bundletest::Member;
using bundletest::openCount;
using nettest::HttpsServer;

namespace app {
class AppTestPeer {
 public:
  static std::shared_ptr<bundle::Bundle> bundle(App& a, std::string_view component = "veyra") {
    std::lock_guard lk(a.mu_);
    return a.bundleOf(component);
  }
};
}  // namespace app

namespace {

struct LangGuard {
  explicit LangGuard(const char* lang) { i18n::Set(lang); }
  ~LangGuard() { i18n::Set("zh"); }
};

std::string zipBytes(const std::vector<Member>& members) {
  nettest::TempDir d;
  fs::path p = d.path() / "z.zip";
  bundletest::writeZip(p.string(), members);
  return nettest::readFile(p);
}

// Random payload: it must not shrink in the zip, so big bundles stay big on the wire.
std::string goodBundle(size_t payload = 1000) {
  std::mt19937 rng(7);
  std::string data(payload, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::vector<Member> m = {{"dist/a.qm", data}, {"bin/b", "bee"}};
  m.push_back({"manifest.json", bundletest::manifestFor(m).dump()});
  return zipBytes(m);
}

std::string androidBundle() {
  std::vector<Member> m = {{"android/boot.img", "kernel"}};
  m.push_back({"manifest.json", bundletest::manifestFor(m, "android-rmppm").dump()});
  return zipBytes(m);
}

// Two large stored members of random bytes: a small one, then a big one.
std::vector<Member> twoMembers() {
  std::mt19937 rng(11);
  std::string a(300 << 10, '\0'), b(3 << 20, '\0');
  for (char& c : a) c = static_cast<char>(rng());
  for (char& c : b) c = static_cast<char>(rng());
  return {{"dist/a.qm", a, true}, {"bin/b", b, true}};
}

std::string twoMemberBundle() {
  auto m = twoMembers();
  m.push_back({"manifest.json", bundletest::manifestFor(m).dump()});
  return zipBytes(m);
}

// The big member's stored bytes damaged in the middle: the zip's CRC no longer fits.
std::string crcDamagedBundle() {
  auto m = twoMembers();
  std::string marker = m[1].content.substr(1 << 20, 32);
  m.push_back({"manifest.json", bundletest::manifestFor(m).dump()});
  std::string z = zipBytes(m);
  z[z.find(marker)] ^= 0x20;
  return z;
}

// The big member as stored, its listed digest that of other bytes of its size.
std::string digestMismatchBundle() {
  auto m = twoMembers();
  auto listed = m;
  listed[1].content[12345] ^= 1;
  m.push_back({"manifest.json", bundletest::manifestFor(listed).dump()});
  return zipBytes(m);
}

std::string corruptBundle() {
  Member a{"dist/a.qm", "aaaa"};
  nlohmann::json man = bundletest::manifestFor({{"dist/a.qm", "bbbb"}});
  return zipBytes({a, {"manifest.json", man.dump()}});
}

// The log lines without their time stamps.
std::vector<std::string> messages(FakeShell& sh) {
  std::vector<std::string> out;
  for (auto& l : sh.logLines()) out.push_back(l.size() > 10 ? l.substr(10) : l);
  return out;
}

std::vector<nlohmann::ordered_json> progressEvents(FakeShell& sh) {
  std::lock_guard lk(sh.mu);
  std::vector<nlohmann::ordered_json> out;
  for (auto& e : sh.events)
    if (e.name == "progress") out.push_back(e.payload);
  return out;
}

std::vector<std::string> cacheFiles(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One application with its own folders, trusting the test server's authority.
struct AppRig {
  nettest::TempDir dir;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  explicit AppRig(const std::string& caFile = "", app::NowFn now = nullptr) {
    app::Options o;
    o.baseDir = (dir.path() / "config").string();
    o.cacheDir = (dir.path() / "cache").string();
    o.caFile = caFile;
    if (now) o.now = now;
    app = std::make_unique<app::App>(shell, o);
    app->startup(core::Context::background());
  }
  fs::path cache() const { return dir.path() / "cache" / "veyra-assistant"; }
};

}  // namespace

TEST(OpenBundle, LogsAnswersAndKeepsSharedArchiveOpen) {
  LangGuard lg("en");
  AppRig rig;
  fs::path good = rig.dir.path() / "good.zip";
  std::ofstream(good, std::ios::binary) << goodBundle();
  fs::path bad = rig.dir.path() / "bad.zip";
  std::ofstream(bad, std::ios::binary) << corruptBundle();

  auto info = rig.app->OpenBundle(good.string());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(nlohmann::ordered_json(*info).dump(),
            nlohmann::ordered_json({{"path", good.string()}, {"component", "veyra"}, {"version", "v1.2.1"},
                                    {"created", "2026-11-20"}, {"notes", ""}, {"files", 2}, {"bytes", 1003}})
                .dump());
  auto held = app::AppTestPeer::bundle(*rig.app);  // what a running task would hold

  auto r = rig.app->OpenBundle(bad.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(app::AppTestPeer::bundle(*rig.app), held);  // a failed open changes nothing
  auto msgs = messages(rig.shell);
  std::vector<std::string> tail(msgs.end() - 4, msgs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Verifying bundle " + good.string(), "Bundle OK: veyra version v1.2.1, 2 files",
                      "Verifying bundle " + bad.string(),
                      "Invalid bundle: dist/a.qm failed verification (sha256 mismatch); the bundle is corrupt or was "
                      "modified"}));
  // The task's copy still reads; the archive closes when it lets go.
  EXPECT_EQ(openCount(good), 1);
  EXPECT_EQ(held->ReadAll("bin/b").value_or("?"), "bee");
  EXPECT_EQ(openCount(bad), 0);
  // A new bundle of the same component takes the old one's place; the archive
  // closes when the task's copy goes too.
  ASSERT_TRUE(rig.app->OpenBundle(good.string()));
  EXPECT_NE(app::AppTestPeer::bundle(*rig.app), held);
  held.reset();
  EXPECT_EQ(openCount(good), 1);
}

// Each card installs its own bundle: a Veyra bundle and an Android bundle are
// current side by side, and a bundle chosen for the wrong card changes nothing.
TEST(ChooseBundle, EachComponentKeepsItsOwnBundle) {
  AppRig rig;
  fs::path veyra = rig.dir.path() / "veyra.zip";
  std::ofstream(veyra, std::ios::binary) << goodBundle();
  fs::path android = rig.dir.path() / "android.zip";
  std::ofstream(android, std::ios::binary) << androidBundle();

  rig.shell.chosenFile = veyra.string();
  ASSERT_TRUE(rig.app->ChooseBundle("veyra"));
  rig.shell.chosenFile = android.string();
  ASSERT_TRUE(rig.app->ChooseBundle("android-rmppm"));
  auto v = app::AppTestPeer::bundle(*rig.app, "veyra");
  auto a = app::AppTestPeer::bundle(*rig.app, "android-rmppm");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(v->Path(), veyra.string());
  EXPECT_EQ(a->Path(), android.string());

  // The Android bundle chosen on the Veyra card, through the page's binding, in
  // both languages: refused, named, and neither card's bundle changes.
  for (auto [lang, text] : {std::pair{"en", "this is a bundle for Android, not for Veyra"},
                            std::pair{"zh", "这是 Android 的安装包, 不是 Veyra 的"}}) {
    LangGuard lg(lang);
    auto r = app::dispatch(*rig.app, "ChooseBundle", nlohmann::ordered_json::array({"veyra"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
    EXPECT_EQ(messages(rig.shell).back(), std::string("✗ ") + text);
    EXPECT_EQ(app::AppTestPeer::bundle(*rig.app, "veyra"), v);
    EXPECT_EQ(app::AppTestPeer::bundle(*rig.app, "android-rmppm"), a);
  }
  // Without a card named (an older page), the bundle goes to its own component.
  rig.shell.chosenFile = veyra.string();
  ASSERT_TRUE(app::dispatch(*rig.app, "ChooseBundle", nlohmann::ordered_json::array()));
  EXPECT_EQ(app::AppTestPeer::bundle(*rig.app, "android-rmppm"), a);
  EXPECT_NE(app::AppTestPeer::bundle(*rig.app, "veyra"), v);
  EXPECT_FALSE(app::dispatch(*rig.app, "ChooseBundle", nlohmann::ordered_json::array({3})));
}

TEST(ChooseBundle, DialogTitleFilterCancelAndError) {
  LangGuard lg("en");
  AppRig rig;
  auto none = rig.app->ChooseBundle();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(rig.shell.fileTitles.at(0), "Choose a bundle (veyra-bundle-*.zip / android-rmppm-bundle-*.zip)");
  ASSERT_EQ(rig.shell.filters.size(), 1u);
  EXPECT_EQ(rig.shell.filters[0].name, "Bundle (*.zip)");
  EXPECT_EQ(rig.shell.filters[0].patterns, std::vector<std::string>{"*.zip"});
  EXPECT_EQ(app::dispatch(*rig.app, "ChooseBundle", nlohmann::ordered_json::array())->dump(), "null");

  i18n::Set("zh");
  fs::path good = rig.dir.path() / "good.zip";
  std::ofstream(good, std::ios::binary) << goodBundle();
  rig.shell.chosenFile = good.string();
  auto picked = rig.app->ChooseBundle();
  ASSERT_TRUE(picked && picked->has_value());
  EXPECT_EQ((*picked)->path, good.string());
  EXPECT_EQ(rig.shell.fileTitles.at(2), "选择安装包 (veyra-bundle-*.zip / android-rmppm-bundle-*.zip)");
  EXPECT_EQ(rig.shell.filters[0].name, "安装包 (*.zip)");
}

class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new HttpsServer();
    srv->put("veyra-bundle.zip", goodBundle());
    srv->put("bad/veyra-bundle.zip", corruptBundle());
    srv->put("big/veyra-bundle.zip", goodBundle(4 << 20));
    srv->put("two/veyra-bundle.zip", twoMemberBundle());
    srv->put("crc/veyra-bundle.zip", crcDamagedBundle());
    srv->put("digest/veyra-bundle.zip", digestMismatchBundle());
    srv->put("v/good/veyra-version.txt", "v1.3.0\n");
    srv->put("v/html/veyra-version.txt", "<!doctype html><html><body>v1.3.0</body></html>");
    srv->put("v/nov/veyra-version.txt", "1.3.0\n");
    srv->put("v/far/veyra-version.txt", std::string(64, ' ') + "v1.3.0");
  }
  static void TearDownTestSuite() { delete srv; }
  static HttpsServer* srv;
};
HttpsServer* Downloads::srv = nullptr;

TEST_F(Downloads, FirstSourceMissingSecondDelivers) {
  LangGuard lg("en");
  AppRig rig(srv->caFile());
  auto info = rig.app->DownloadBundle({srv->url("/nothing/veyra-bundle.zip"), srv->url("/files/veyra-bundle.zip")}, "");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->path, (rig.cache() / "veyra-bundle.zip").string());
  auto msgs = messages(rig.shell);
  std::vector<std::string> failures;
  for (auto& m : msgs)
    if (m.rfind("✗ ", 0) == 0) failures.push_back(m);
  EXPECT_EQ(failures, std::vector<std::string>{"✗ download failed: HTTP 404 (veyra-bundle.zip)"});
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Trying the next source…"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Downloading veyra-bundle.zip (direct)"), 2);
  EXPECT_EQ(cacheFiles(rig.cache()), std::vector<std::string>{"veyra-bundle.zip"});
  EXPECT_NE(app::AppTestPeer::bundle(*rig.app), nullptr);
}

TEST_F(Downloads, CutBodyLeavesNoPartFile) {
  LangGuard lg("en");
  AppRig rig(srv->caFile());
  auto r = rig.app->DownloadBundle({srv->url("/cut/big/veyra-bundle.zip")}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("download interrupted: ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("127.0.0.1"), std::string::npos) << r.error().text();
  EXPECT_TRUE(cacheFiles(rig.cache()).empty());
}

// A member is proved while its bytes arrive; a damaged one is still caught, named
// in the error in the user's language, and the bundle is not taken.
TEST_F(Downloads, DamagedMemberCaughtWhileArriving) {
  struct Case {
    std::string path, en, zh;  // exact texts; with a trailing '*' only the beginning counts
  } cases[] = {
      {"/files/crc/veyra-bundle.zip", "failed to read bin/b: *", "读 bin/b 失败: *"},
      {"/files/digest/veyra-bundle.zip",
       "bin/b failed verification (sha256 mismatch); the bundle is corrupt or was modified",
       "bin/b 校验失败 (sha256 不符), 安装包已损坏或被改动"},
  };
  for (const auto& c : cases) {
    for (const char* lang : {"en", "zh"}) {
      LangGuard lg(lang);
      AppRig rig(srv->caFile());
      auto r = rig.app->DownloadBundle({srv->url(c.path)}, "");
      ASSERT_FALSE(r) << c.path;
      std::string want = std::string(lang) == "en" ? c.en : c.zh;
      if (want.back() == '*')
        EXPECT_EQ(r.error().text().substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.path;
      else
        EXPECT_EQ(r.error().text(), want) << c.path;
      EXPECT_EQ(app::AppTestPeer::bundle(*rig.app), nullptr) << c.path;
      auto msgs = messages(rig.shell);
      EXPECT_EQ(msgs.back(), i18n::T("安装包无效: ", "Invalid bundle: ") + r.error().text()) << c.path;
    }
  }
  // The same bundle undamaged is taken.
  AppRig rig(srv->caFile());
  ASSERT_TRUE(rig.app->DownloadBundle({srv->url("/files/two/veyra-bundle.zip")}, ""));
  EXPECT_NE(app::AppTestPeer::bundle(*rig.app), nullptr);
}

// However far a download got (its first member whole and proved, the second one
// in part, everything but the end record), a transfer cut short leaves no file
// under the bundle's name, no partial file and no bundle taken.
TEST_F(Downloads, CutShortLeavesNothingThatLooksComplete) {
  LangGuard lg("en");
  const std::string z = twoMemberBundle();
  const auto members = twoMembers();
  const size_t second = z.rfind(std::string("PK\x03\x04", 4), z.find(members[1].content.substr(0, 64)));
  for (size_t at : {size_t(1), second, second + (1 << 20), z.size() - 22, z.size() - 1}) {
    AppRig rig(srv->caFile());
    auto r = rig.app->DownloadBundle({srv->url("/cutat/" + std::to_string(at) + "/two/veyra-bundle.zip")}, "");
    ASSERT_FALSE(r) << "cut at " << at;
    EXPECT_EQ(r.error().text().rfind("download interrupted: ", 0), 0u) << "cut at " << at << ": " << r.error().text();
    EXPECT_TRUE(cacheFiles(rig.cache()).empty()) << "cut at " << at;
    EXPECT_EQ(app::AppTestPeer::bundle(*rig.app), nullptr) << "cut at " << at;
  }
}

TEST_F(Downloads, CancelStopsAndTriesNoOtherSource) {
  LangGuard lg("en");
  AppRig rig(srv->caFile());
  std::thread canceller([&] {
    for (int i = 0; i < 200 && progressEvents(rig.shell).empty(); ++i) std::this_thread::sleep_for(10ms);
    rig.app->Cancel();
  });
  auto r = rig.app->DownloadBundle({srv->url("/slow/big/veyra-bundle.zip"), srv->url("/files/veyra-bundle.zip")}, "");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::Canceled));
  EXPECT_EQ(r.error().text(), "download interrupted: context canceled");
  auto msgs = messages(rig.shell);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Downloading veyra-bundle.zip (direct)"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Trying the next source…"), 0);
  EXPECT_TRUE(cacheFiles(rig.cache()).empty());
}

TEST_F(Downloads, VerificationFailureMovesOnAndIsTheLastAnswer) {
  LangGuard lg("en");
  AppRig rig(srv->caFile());
  auto ok = rig.app->DownloadBundle({srv->url("/files/bad/veyra-bundle.zip"), srv->url("/files/veyra-bundle.zip")}, "");
  ASSERT_TRUE(ok) << ok.error().text();
  auto msgs = messages(rig.shell);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Trying the next source…"), 1);

  // The corrupt copy last: its verification error is the answer.
  auto bad = rig.app->DownloadBundle({srv->url("/nothing/veyra-bundle.zip"), srv->url("/files/bad/veyra-bundle.zip")}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dist/a.qm failed verification (sha256 mismatch); the bundle is corrupt or was modified");
  // The file that failed stays in the cache until the next download replaces it.
  EXPECT_EQ(cacheFiles(rig.cache()), std::vector<std::string>{"veyra-bundle.zip"});
}

TEST_F(Downloads, ProgressTotalAndThrottle) {
  const auto size = static_cast<std::int64_t>(nettest::readFile(srv->root() / "big/veyra-bundle.zip").size());
  {  // A clock that stands still: only the first write reports.
    auto t0 = core::Clock::now();
    AppRig rig(srv->caFile(), [t0] { return t0; });
    ASSERT_TRUE(rig.app->DownloadBundle({srv->url("/files/big/veyra-bundle.zip")}, ""));
    auto ev = progressEvents(rig.shell);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["total"], size);
    EXPECT_LT(ev[0]["done"].get<std::int64_t>(), size);  // several chunks, one event
  }
  {  // 300 ms between writes: every write reports; no length means total -1.
    auto t = std::make_shared<std::atomic<std::int64_t>>(0);
    auto t0 = core::Clock::now();
    AppRig rig(srv->caFile(), [t, t0] { return t0 + std::chrono::milliseconds(t->fetch_add(300)); });
    ASSERT_TRUE(rig.app->DownloadBundle({srv->url("/nolen/big/veyra-bundle.zip")}, ""));
    auto ev = progressEvents(rig.shell);
    ASSERT_GT(ev.size(), 1u);
    for (auto& e : ev) EXPECT_EQ(e["total"], -1);
    EXPECT_EQ(ev.back()["done"], size);
    // The payload's keys, in order; without a total no time left, with a moving
    // clock a rate.
    const auto& last = ev.back();
    std::vector<std::string> keys;
    for (const auto& [k, v] : last.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"done", "total", "rate", "secondsLeft", "what"}));
    EXPECT_GT(last["rate"].get<std::int64_t>(), 0);
    EXPECT_EQ(last["secondsLeft"], -1);
    EXPECT_EQ(last["what"], "download");
  }
}

TEST_F(Downloads, ThroughHttpAndSocksProxies) {
  LangGuard lg("en");
  nettest::Tinyproxy http;
  nettest::Microsocks socks;
  const std::string hp = "127.0.0.1:" + std::to_string(http.port());
  const std::string sp = "127.0.0.1:" + std::to_string(socks.port());
  for (const std::string& proxy : {hp, "http://" + hp, "socks5h://" + sp, "socks5://" + sp}) {
    AppRig rig(srv->caFile());
    auto info = rig.app->DownloadBundle({srv->url("/files/veyra-bundle.zip")}, " " + proxy + " ");
    ASSERT_TRUE(info) << proxy << ": " << info.error().text();
    auto msgs = messages(rig.shell);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Downloading veyra-bundle.zip (via proxy " + proxy + ")"), msgs.end())
        << proxy;
  }
  // Both proxies really carried traffic to the server.
  EXPECT_NE(http.log().find("CONNECT"), std::string::npos) << http.log();
  EXPECT_NE(http.log().find(std::to_string(srv->port())), std::string::npos) << http.log();
  EXPECT_NE(socks.log().find(std::to_string(srv->port())), std::string::npos) << socks.log();

  // A password never reaches the log.
  AppRig rig(srv->caFile());
  (void)rig.app->DownloadBundle({srv->url("/files/veyra-bundle.zip")}, "http://u:hunter2@" + hp);
  for (auto& m : messages(rig.shell)) EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
}

TEST_F(Downloads, RefusedBeforeAnyTransfer) {
  LangGuard lg("en");
  AppRig rig(srv->caFile());
  auto bad = rig.app->DownloadBundle({srv->url("/files/veyra-bundle.zip")}, "ftp://127.0.0.1:21");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("invalid proxy address: ", 0), 0u) << bad.error().text();
  auto plain = rig.app->DownloadBundle({"http://127.0.0.1:" + std::to_string(srv->port()) + "/files/veyra-bundle.zip"}, "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "download failed: only https addresses are allowed: veyra-bundle.zip");
  auto empty = rig.app->DownloadBundle({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no download URL available");
  i18n::Set("zh");
  EXPECT_EQ(rig.app->DownloadBundle({}, "").error().text(), "没有可用的下载地址");
  EXPECT_EQ(rig.app->DownloadBundle({srv->url("/files/veyra-bundle.zip")}, "ftp://x:1").error().text().rfind("代理地址无效: ", 0), 0u);
  EXPECT_TRUE(cacheFiles(rig.cache()).empty());
  // A proxy that is set (here one that refuses on the loopback) is not
  // suggested again: the failure is told without the hint to set one.
  i18n::Set("en");
  auto viaProxy = rig.app->DownloadBundle({"https://github.com/veyra-assistant/veyra/releases/x/veyra-bundle.zip"},
                                          "http://127.0.0.1:9");
  ASSERT_FALSE(viaProxy);
  EXPECT_EQ(viaProxy.error().text().find("set a proxy"), std::string::npos) << viaProxy.error().text();
  EXPECT_EQ(viaProxy.error().text().rfind("download failed: ", 0), 0u) << viaProxy.error().text();
}

// A proxy's user-info (password, or a user name that is a token) never reaches an
// error, a log line or the audit log, whatever is wrong with the proxy text.
TEST_F(Downloads, ProxyUserInfoNeverShown) {
  struct Case {
    std::string proxy, secret;
  } cases[] = {
      {"socks5://u:PLANTEDa1@127.0.0.1:99999", "PLANTEDa1"},  // bad port
      {"ftp://u:PLANTEDb2@127.0.0.1:21", "PLANTEDb2"},        // unknown scheme
      {"http://u:PLANTEDc3@bad host:80", "PLANTEDc3"},        // bad host
      {"http://PLANTEDd4@127.0.0.1:1", "PLANTEDd4"},          // a token as user name, nobody listening
      {"PLANTEDe5:pw@127.0.0.1:1", "PLANTEDe5"},              // no scheme
      {"socks5h://PLANTEDf6:PLANTEDf6@@[::1:80", "PLANTEDf6"},  // broken address
  };
  for (const char* lang : {"en", "zh"}) {
    LangGuard lg(lang);
    for (const auto& c : cases) {
      AppRig rig(srv->caFile());
      auto r = rig.app->DownloadBundle({srv->url("/files/none.zip"), srv->url("/files/veyra-bundle.zip")}, c.proxy);
      ASSERT_FALSE(r) << c.proxy;
      EXPECT_EQ(r.error().text().find(c.secret), std::string::npos) << r.error().text();
      (void)rig.app->LatestVersion({srv->url("/files/v/good/veyra-version.txt")}, c.proxy);
      for (auto& m : messages(rig.shell)) EXPECT_EQ(m.find(c.secret), std::string::npos) << m;
      rig.app->shutdown();
      std::string audit = nettest::readFile(rig.app->logFilePath());
      EXPECT_NE(audit.find(".zip"), std::string::npos) << "the attempts were logged: " << audit;
      EXPECT_EQ(audit.find(c.secret), std::string::npos) << audit;
    }
  }
}

TEST_F(Downloads, LatestVersionAsksEachSourceInTurn) {
  AppRig rig(srv->caFile());
  auto v = [&](const std::string& name) { return srv->url("/files/v/" + name + "/veyra-version.txt"); };
  EXPECT_EQ(rig.app->LatestVersion({v("good")}, ""), "v1.3.0");
  for (const char* bad : {"html", "nov", "far", "missing"}) EXPECT_EQ(rig.app->LatestVersion({v(bad)}, ""), "") << bad;
  EXPECT_EQ(rig.app->LatestVersion({v("html"), v("nov"), v("far"), v("good")}, ""), "v1.3.0");
  EXPECT_EQ(rig.app->LatestVersion({"https://127.0.0.1:1/veyra-version.txt", v("good")}, ""), "v1.3.0");
  EXPECT_EQ(rig.app->LatestVersion({}, ""), "");
  EXPECT_EQ(rig.app->LatestVersion({v("good")}, "ftp://bad"), "");
  auto viaBinding = app::dispatch(*rig.app, "LatestVersion", nlohmann::ordered_json::array({{v("good")}, ""}));
  ASSERT_TRUE(viaBinding);
  EXPECT_EQ(*viaBinding, "v1.3.0");
}

TEST(Scrub, UrlsBecomeFileNamesHostsBecomeServer) {
  LangGuard lg("en");
  const std::vector<std::string> urls = {"https://github.com/o/r/releases/latest/download/veyra-bundle.zip",
                                         "https://dl.mirror.cn:8443/veyra/latest/veyra-bundle.zip"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"download failed: HTTP 404 (https://dl.mirror.cn:8443/veyra/latest/veyra-bundle.zip)",
       "download failed: HTTP 404 (veyra-bundle.zip)"},
      {"Get \"https://github.com/o/r/releases/latest/download/veyra-bundle.zip?x=1\": EOF",
       "Get \"veyra-bundle.zip\": EOF"},
      {"Failed to connect to dl.mirror.cn port 8443", "Failed to connect to server port 8443"},
      {"dial dl.mirror.cn:8443: refused", "dial server: refused"},
      {"redirect to https://objects.example.com/ failed", "redirect to server failed"},
      {"see https://x.example.com", "see server"},
      {"https://x.example.com/dir/. gone", "server gone"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::App::scrubDownloadError(c.in, urls), c.out) << c.in;
  i18n::Set("zh");
  EXPECT_EQ(app::App::scrubDownloadError("dial dl.mirror.cn: x", urls), "dial 服务器: x");
}

TEST(DetectProxyBinding, AnswersTheEnvironment) {
  AppRig rig;
  for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"})
    ::unsetenv(n);
  ::setenv("ALL_PROXY", "socks5h://127.0.0.1:1080", 1);
  auto r = app::dispatch(*rig.app, "DetectProxy", nlohmann::ordered_json::array());
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "socks5://127.0.0.1:1080");
}
