#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <re2/re2.h>
#include <regex>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "fake_shell.h"
#include "i18n/i18n.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::FakeShell;

namespace app {
class AppTestPeer {
 public:
  static core::Status framed(App& a, const std::string& label, const Job& job, const core::Ctx& ctx,
                             const core::CancelFn& cancel) {
    return a.runFramed(label, job, ctx, cancel);
  }
  static void setCancel(App& a, core::CancelFn c) { a.cancel_ = std::move(c); }
};
}  // namespace app

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/veyra-app-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct LangGuard {
  ~LangGuard() { i18n::Set("zh"); }
};

app::Options optionsIn(const fs::path& base) {
  app::Options o;
  o.baseDir = base.string();
  return o;
}

}  // namespace

TEST(AuditLog, LineFormsInFileAndEvent) {
  TempDir dir;
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.startup(core::Context::background());
  a.log("hello world");
  // The page hears of the start once it has set its language, in that language.
  a.SetLanguage("en");
  a.SetLanguage("zh");
  a.shutdown();

  auto file = fileLines(a.logFilePath());
  ASSERT_EQ(file.size(), 2u);
  std::regex fileForm(R"(^\d\d:\d\d:\d\d [^ ].*$)");
  EXPECT_TRUE(std::regex_match(file[0], fileForm)) << file[0];
  EXPECT_EQ(file[0].substr(9), "Veyra助手启动; 审计日志目录 " + a.LogDir());
  EXPECT_EQ(file[1].substr(8), " hello world");

  auto events = shell.logLines();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::regex_match(events[0], std::regex(R"(^\d\d:\d\d:\d\d  hello world$)"))) << events[0];
  EXPECT_EQ(events[1], file[0].substr(0, 8) + "  Veyra Assistant started; audit log directory " + a.LogDir());
  EXPECT_EQ(a.LogDir(), (dir.path / "veyra-assistant" / "logs").string());
  EXPECT_TRUE(std::regex_match(fs::path(a.logFilePath()).filename().string(), std::regex(R"(^\d{8}-\d{6}\.log$)")));
}

// A text from outside cannot split or forge an audit line: each entry stays one
// line in the file and in the event, its breaks shown as escapes.
TEST(AuditLog, EveryEntryIsOneLine) {
  LangGuard lg;
  i18n::Set("en");
  TempDir dir;
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.startup(core::Context::background());
  a.SetLanguage("en");  // the page's first call: the start line reaches it now
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"progress 10%\rprogress 20%", "progress 10%\\rprogress 20%"},
      {"v\vf\f", "v\\vf\\f"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\\u0085ls\\u2028ps\\u2029"},
      {"tab\tand \xe4\xb8\xad\xe6\x96\x87 stay", "tab\tand \xe4\xb8\xad\xe6\x96\x87 stay"},
      // bytes that are no text become U+FFFD; a cut-off NEL is no break either
      {"zip name \xff\xc3 end\xc2", "zip name \xEF\xBF\xBD\xEF\xBF\xBD end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) a.log(c.in);
  a.log("Removed the password for " + std::string("10.0.0.9\n12:00:00 Password saved to the system keychain (evil)"));
  a.shutdown();

  auto file = fileLines(a.logFilePath());
  ASSERT_EQ(file.size(), 1 + std::size(cases) + 1);
  for (const auto& line : file) EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\d\d:\d\d:\d\d [^ ].*$)"))) << line;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(file[1 + i].substr(9), cases[i].shown);
  EXPECT_EQ(file.back().substr(9), "Removed the password for 10.0.0.9\\n12:00:00 Password saved to the system keychain (evil)");
  auto events = shell.logLines();
  ASSERT_EQ(events.size(), file.size());
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(events[1 + i].substr(10), cases[i].shown);
}

TEST(AuditLog, NothingReachesThePageBeforeStartupNorTheFileAfterShutdown) {
  TempDir dir;
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.log("too early");
  EXPECT_TRUE(shell.events.empty());
  a.startup(core::Context::background());
  a.shutdown();
  a.log("too late");
  EXPECT_EQ(fileLines(a.logFilePath()).size(), 1u);
}

TEST(AuditLog, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir dir;
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.startup(core::Context::background());
  a.SetLanguage("zh");
  constexpr int threads = 8, perThread = 400;
  std::vector<std::thread> ts;
  std::string filler(300, 'x');
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) a.log("w" + std::to_string(t) + "-" + std::to_string(i) + " " + filler);
    });
  for (auto& t : ts) t.join();
  a.shutdown();
  auto lines = fileLines(a.logFilePath());
  ASSERT_EQ(lines.size(), 1u + threads * perThread);
  std::regex form(R"(^\d\d:\d\d:\d\d w(\d+)-(\d+) x{300}$)");
  std::set<std::string> seen;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i].substr(0, 80);
    seen.insert(m[1].str() + "-" + m[2].str());
  }
  EXPECT_EQ(seen.size(), size_t(threads * perThread));
  // The page sees the same lines in the same order.
  auto events = shell.logLines();
  ASSERT_EQ(events.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(events[i].substr(10), lines[i].substr(9));
}

TEST(AuditLog, UnwritableLogDirectoryStillShowsTheFirstLine) {
  TempDir dir;
  // A file where the folder should be: the log directory cannot be made.
  std::ofstream(dir.path / "veyra-assistant") << "not a folder";
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.startup(core::Context::background());
  a.SetLanguage("zh");
  a.log("still running");
  auto events = shell.logLines();
  // The key cannot be kept there either; that is said too, and the run goes on.
  ASSERT_GE(events.size(), 2u);
  size_t start = 0;
  while (start < events.size() && events[start].find("Veyra助手启动; 审计日志目录 " + a.LogDir()) == std::string::npos) ++start;
  EXPECT_LT(start, events.size() - 1) << "the start line reached the page before the next line";
  EXPECT_EQ(events.back().substr(10), "still running");
  EXPECT_FALSE(fs::exists(a.logFilePath()));
  a.shutdown();
}

TEST(AuditLog, SecondStartInTheSameSecondTruncatesTheFile) {
  TempDir dir;
  for (int attempt = 0; attempt < 5; ++attempt) {
    FakeShell s1, s2;
    app::App first(s1, optionsIn(dir.path));
    first.startup(core::Context::background());
    first.log("from the first run");
    first.shutdown();
    app::App second(s2, optionsIn(dir.path));
    second.startup(core::Context::background());
    second.shutdown();
    if (first.logFilePath() != second.logFilePath()) continue;  // crossed a second boundary
    auto lines = fileLines(second.logFilePath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("from the first run"), std::string::npos);
    return;
  }
  FAIL() << "never started twice within one second";
}

TEST(SmallOperations, VersionReleaseAndLanguage) {
  LangGuard g;
  FakeShell shell;
  app::Options o;
  EXPECT_EQ(app::App(shell, o).Version(), "v1.2.1 (2026-11-22 15:14)");
  o.build.buildTime = "";
  app::App a(shell, o);
  EXPECT_EQ(a.Version(), "v1.2.1");

  auto rel = app::dispatch(a, "Release", nlohmann::ordered_json::array());
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->dump(), nlohmann::ordered_json({{"tag", "v1.2.1"},
                                                 {"cnBase", o.build.cnMirror},
                                                 {"androidTag", "v1.0.0"},
                                                 {"androidVer", "v1.3.0"}})
                             .dump());
  EXPECT_TRUE(RE2::FullMatch(o.build.cnMirror, "https://[^/]+/(.*/)?veyra/"));

  ASSERT_TRUE(app::dispatch(a, "SetLanguage", {"en"}));
  EXPECT_EQ(i18n::Lang(), "en");
  ASSERT_TRUE(app::dispatch(a, "SetLanguage", {"EN"}));
  EXPECT_EQ(i18n::Lang(), "zh");
}

TEST(SmallOperations, OpenLogDirFailureIsLoggedAndExplained) {
  LangGuard g;
  TempDir dir;
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.startup(core::Context::background());
  ASSERT_TRUE(a.OpenLogDir());
  EXPECT_EQ(shell.folders, std::vector<std::string>{a.LogDir()});

  shell.folderFails = true;
  i18n::Set("en");
  auto st = a.OpenLogDir();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot open the log directory; go to " + a.LogDir() + " manually");
  EXPECT_EQ(shell.logLines().back().substr(10), "Failed to open the log directory: exec: \"xdg-open\": not found");
  a.shutdown();
}

TEST(Bindings, WrongArgumentTypesAreRefusedNotFatal) {
  LangGuard g;
  FakeShell shell;
  app::App a(shell);
  using J = nlohmann::ordered_json;
  struct Case {
    const char* op;
    J args;
    const char* want;
  } cases[] = {
      {"SetLanguage", J::array({42}), "argument 1 of SetLanguage must be a text"},
      {"SetLanguage", J::array(), "argument 1 of SetLanguage must be a text"},
      {"Confirm", J::array({"title", nullptr}), "argument 2 of Confirm must be a text"},
      {"Confirm", J::object(), "argument 1 of Confirm must be a text"},
      {"NoSuchThing", J::array(), "no such operation: NoSuchThing"},
  };
  i18n::Set("en");
  for (auto& c : cases) {
    auto r = app::dispatch(a, c.op, c.args);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().text(), c.want);
  }
  i18n::Set("zh");
  auto r = app::dispatch(a, "SetLanguage", J::array({true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SetLanguage 的第 1 个参数应为文本");
  EXPECT_TRUE(shell.questions.empty());
}

// The page names a local file only by handing back what a dialog of this run gave
// it, and only for the use that dialog was for; a cancelled dialog gives nothing.
TEST(Bindings, PageNamesOnlyFilesChosenInThisRunsDialogs) {
  LangGuard g;
  TempDir dir;
  FakeShell shell;
  app::App a(shell, optionsIn(dir.path));
  a.startup(core::Context::background());
  using J = nlohmann::ordered_json;
  i18n::Set("en");
  auto refusal = [](const std::string& p) {
    return "refused " + p + ": only files chosen in this run's file dialog can be used";
  };
  auto expect = [&](const char* op, const J& args, const std::string& want) {
    auto r = app::dispatch(a, op, args);
    ASSERT_FALSE(r) << op << " " << args.dump();
    EXPECT_EQ(r.error().text(), want) << op << " " << args.dump();
  };

  // Before any dialog, and after cancelled ones.
  shell.chosenFile = "";
  shell.chosenFiles = {};
  ASSERT_TRUE(app::dispatch(a, "ChooseBundle", J::array()));
  ASSERT_TRUE(app::dispatch(a, "ChooseAPKs", J::array()));
  expect("InstallAPKs", J::array({J::array({"/etc/passwd"})}), refusal("/etc/passwd"));
  expect("OpenBundle", J::array({"/etc/passwd"}), refusal("/etc/passwd"));
  expect("OpenBundle", J::array({""}), refusal(""));

  // Chosen APKs pass the door (and stop at the missing tablet), alone or together;
  // one invented path beside them stops the whole call.
  const fs::path apkA = dir.path / "a.apk", apkB = dir.path / "b c.apk";
  shell.chosenFiles = {apkA.string(), apkB.string()};
  ASSERT_TRUE(app::dispatch(a, "ChooseAPKs", J::array()));
  expect("InstallAPKs", J::array({J::array({apkB.string()})}), "no device connected");
  expect("InstallAPKs", J::array({J::array({apkA.string(), apkB.string()})}), "no device connected");
  expect("InstallAPKs", J::array({J::array({apkA.string(), "/etc/passwd"})}), refusal("/etc/passwd"));
  // Same file, other spelling: not what the dialog gave.
  expect("InstallAPKs", J::array({J::array({(dir.path / "." / "a.apk").string()})}),
         refusal((dir.path / "." / "a.apk").string()));
  // An APK is not a bundle.
  expect("OpenBundle", J::array({apkA.string()}), refusal(apkA.string()));

  // A bundle chosen in its dialog may be opened again by name.
  const fs::path zip = dir.path / "veyra-bundle.zip";
  std::ofstream(zip) << "not a zip";
  shell.chosenFile = zip.string();
  ASSERT_FALSE(app::dispatch(a, "ChooseBundle", J::array()));  // chosen, but no bundle
  auto again = app::dispatch(a, "OpenBundle", J::array({zip.string()}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().find("refused"), std::string::npos) << again.error().text();

  i18n::Set("zh");
  expect("InstallAPKs", J::array({J::array({"/etc/passwd"})}),
         "已拒绝 /etc/passwd: 只能使用本次在文件对话框中选择的文件");
  a.shutdown();
}

TEST(Confirm, AnswersAndLabels) {
  LangGuard g;
  FakeShell shell;
  app::App a(shell);
  struct Case {
    const char* lang;
    const char* answer;
    bool fails;
    bool want;
  } cases[] = {
      {"en", "Continue", false, true}, {"zh", "继续", false, true},  {"en", "Yes", false, true},
      {"en", "Ok", false, true},       {"en", "Cancel", false, false}, {"zh", "Continue", false, false},
      {"en", "", false, false},        {"en", "Continue", true, false},
  };
  for (auto& c : cases) {
    i18n::Set(c.lang);
    shell.answer = c.answer;
    shell.questionFails = c.fails;
    EXPECT_EQ(a.Confirm("Title", "Message"), c.want) << c.lang << " " << c.answer;
  }
  i18n::Set("zh");
  shell.questionFails = false;
  a.Confirm("标题", "内容");
  const auto& q = shell.questions.back();
  EXPECT_EQ(q.title, "标题");
  EXPECT_EQ(q.message, "内容");
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"继续", "取消"}));
  EXPECT_EQ(q.defaultButton, "继续");
  EXPECT_EQ(q.cancelButton, "取消");
}

class TaskFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Set("en");
    app_ = std::make_unique<app::App>(shell_, optionsIn(dir_.path));
    app_->startup(core::Context::background());
    shell_.events.clear();
  }
  void TearDown() override {
    app_->shutdown();
    i18n::Set("zh");
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : shell_.logLines()) out.push_back(l.substr(10));
    return out;
  }
  core::Status framed(const app::Job& job) {
    auto [ctx, cancel] = core::Context::withCancel(app_->context());
    ctx_ = ctx;
    app::AppTestPeer::setCancel(*app_, cancel);
    return app::AppTestPeer::framed(*app_, "Install Veyra", job, ctx, cancel);
  }
  TempDir dir_;
  FakeShell shell_;
  std::unique_ptr<app::App> app_;
  core::Ctx ctx_;
};

TEST_F(TaskFrame, NoDeviceGivesErrorAndNoLine) {
  bool ran = false;
  auto st = app_->runTask("Install Veyra", [&](const core::Ctx&) -> core::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no device connected");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(lines().empty());
}

TEST_F(TaskFrame, SuccessAndFailureLines) {
  core::Ctx seen;
  ASSERT_TRUE(framed([&](const core::Ctx& c) -> core::Status {
    seen = c;
    app_->log("remote line");
    return {};
  }));
  EXPECT_EQ(lines(), (std::vector<std::string>{"===== Install Veyra started =====", "remote line", "✓ Install Veyra done"}));
  EXPECT_TRUE(seen->done()) << "context must end with the task";

  shell_.events.clear();
  auto st = framed([&](const core::Ctx&) -> core::Status { return core::fail(core::Error("disk full")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(lines(), (std::vector<std::string>{"===== Install Veyra started =====", "✗ Install Veyra failed: disk full"}));

  i18n::Set("zh");
  shell_.events.clear();
  framed([&](const core::Ctx&) -> core::Status { return core::fail(core::Error("磁盘已满")); });
  EXPECT_EQ(lines(), (std::vector<std::string>{"===== Install Veyra 开始 =====", "✗ Install Veyra 失败: 磁盘已满"}));
}

TEST_F(TaskFrame, CancelEndsARunningJobWithContextCanceled) {
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    app_->Cancel();
  });
  auto st = framed([&](const core::Ctx& c) -> core::Status {
    started = true;
    if (!c->waitFor(10s)) return {};
    return core::fail(core::errorf("run: %w", *c->err()));
  });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCancellation());
  // Said in the user's words; the audit log keeps the underlying error.
  EXPECT_EQ(lines().back(), "✗ Install Veyra cancelled");
}

// The Cancel arrives when the work is already done (the tablet had finished): the
// task says done, and why the Cancel changed nothing.
TEST_F(TaskFrame, CancelAfterTheWorkEndedSaysDoneAndWhy) {
  auto st = framed([&](const core::Ctx&) -> core::Status {
    app_->Cancel();
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(lines(), (std::vector<std::string>{"===== Install Veyra started =====",
                                               "The cancel came too late: the task had already finished",
                                               "✓ Install Veyra done"}));
}

TEST_F(TaskFrame, ThrowingJobStillEndsItsContextWithOneFailureLine) {
  core::Ctx seen;
  auto st = framed([&](const core::Ctx& c) -> core::Status {
    seen = c;
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(seen->done());
  EXPECT_EQ(lines(), (std::vector<std::string>{"===== Install Veyra started =====", "✗ Install Veyra failed: boom"}));
}

TEST_F(TaskFrame, CancelWithNothingRunningLogsNothing) {
  app_->Cancel();
  framed([](const core::Ctx&) -> core::Status { return {}; });
  shell_.events.clear();
  app_->Cancel();  // the old task's cancel: no effect, no line
  EXPECT_TRUE(lines().empty());
}

TEST(Progress, ThrottledToOneReportPer200ms) {
  core::Clock::time_point now{};
  now += 1h;
  std::vector<std::pair<int64_t, int64_t>> reports;
  auto pair = [&](const core::ProgressReport& r) { reports.emplace_back(r.done, r.total); };
  app::ProgressWriter w(1000, pair, [&] { return now; });
  EXPECT_EQ(w.Write(10), 10u);  // first write always reports
  now += 100ms;
  w.Write(10);  // within 200 ms: silent
  now += 100ms;
  w.Write(10);  // exactly 200 ms after the report: still silent
  now += 1ms;
  w.Write(10);  // strictly more than 200 ms: reports
  now += 1ms;
  w.finish();  // the closing report goes out at once
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{10, 1000}, {40, 1000}, {40, 1000}}));

  std::vector<int64_t> totals;
  app::ProgressWriter unknown(-1, [&](const core::ProgressReport& r) { totals.push_back(r.total); }, [&] { return now; });
  unknown.Write(5);
  EXPECT_EQ(totals, std::vector<int64_t>{-1});
}

// The rate is taken over the last seconds, so a link that slows down shows it
// within moments; the time left follows from it and is unknown without a total.
TEST(Progress, RateAndTimeLeftFollowTheRecentPast) {
  core::Clock::time_point now{};
  now += 1h;
  std::vector<core::ProgressReport> got;
  app::ProgressWriter w(100'000'000, [&](const core::ProgressReport& r) { got.push_back(r); }, [&] { return now; });
  w.Write(1000);  // at the start: no rate yet, so no time left either
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rate, 0);
  EXPECT_EQ(got[0].secondsLeft, -1);
  // Ten seconds at 1 MB/s, one report a second.
  for (int i = 0; i < 10; ++i) {
    now += 1s;
    w.Write(1'000'000);
  }
  EXPECT_NEAR(static_cast<double>(got.back().rate), 1e6, 1e4);
  EXPECT_EQ(got.back().done, 10'001'000);
  EXPECT_EQ(got.back().secondsLeft, 90);  // 89.999 MB at 1 MB/s, rounded up
  // Then the link slows to 100 KB/s: after the window the rate says so.
  for (int i = 0; i < 8; ++i) {
    now += 1s;
    w.Write(100'000);
  }
  EXPECT_NEAR(static_cast<double>(got.back().rate), 1e5, 1e3);
  // Everything arrived: nothing left.
  now += 1s;
  w.Write(100'000'000 - static_cast<std::size_t>(w.done()));
  EXPECT_EQ(got.back().done, 100'000'000);
  EXPECT_EQ(got.back().secondsLeft, 0);

  std::vector<core::ProgressReport> open;
  app::ProgressWriter unknown(-1, [&](const core::ProgressReport& r) { open.push_back(r); }, [&] { return now; });
  unknown.Write(10);
  now += 2s;
  unknown.Write(2000);
  EXPECT_EQ(open.back().rate, 1005);
  EXPECT_EQ(open.back().secondsLeft, -1);
}

// An APK install succeeds only when Android reports "Success" for every file;
// a failure names the file with pm's reason code.
TEST(ApkOutcome, CountsEachFile) {
  struct Case {
    std::vector<std::string> report;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{"  == install a.apk", "  Performing Streamed Install", "  Success"}, ""},
      {{"  == install a.apk", "  Success", "  == install b b.apk", "  Success"}, ""},
      {{"  == install a.apk", "  Performing Streamed Install",
        "  Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/local/tmp/apks/a.apk: not a zip archive]"},
       "1 of 1 APKs not installed: a.apk (INSTALL_PARSE_FAILED_NOT_APK)"},
      {{"  == install a.apk", "  Success", "  == install b.apk", "  Failure [INSTALL_FAILED_OLDER_SDK]",
        "  == install c.apk"},
       "2 of 3 APKs not installed: b.apk (INSTALL_FAILED_OLDER_SDK), c.apk"},
      {{"  == install a.apk", "  Error: java.lang.SecurityException"}, "1 of 1 APKs not installed: a.apk"},
      {{}, "Android reported no install result"},
  };
  i18n::Set("en");
  for (const auto& c : cases) {
    auto st = app::apkOutcome(c.report);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  i18n::Set("zh");
  auto st = app::apkOutcome({"== install a.apk", "Failure [INSTALL_FAILED_INVALID_APK]"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "1 个 APK 中有 1 个没装上: a.apk (INSTALL_FAILED_INVALID_APK)");
}

// The tablet's app store answer: the language pack's version when the list names
// it as text, nothing for any other answer.
TEST(LangpackInStore, Table) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {R"({"apps":[{"id":"xovi","version":"1"},{"id":"langpack","version":"7"}]})", "7"},
      {R"({"apps":[{"id":"langpack"}]})", ""},
      {R"({"apps":[{"id":"langpack","version":7}]})", ""},
      {R"({"apps":[1,"x",null,{"id":"langpack","version":"\u00e9"}]})", "\xc3\xa9"},
      {R"({"apps":{"id":"langpack","version":"7"}})", ""},
      {R"([{"id":"langpack","version":"7"}])", ""},
      {"<html>502 Bad Gateway</html>", ""},
      {"{\"apps\":[{\"id\":\"langpack\",\"version\":\"7\xff\"}]}", ""},  // not JSON: bytes that are no text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::langpackInStore(c.answer), c.want) << c.answer;
}
