// The desktop side of the diagnostics report: masking, the report's layout, the
// command that carries the script; and the scripts' own invariants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"
#include "i18n/i18n.h"
#include "repair/job.h"
#include "repair/repair.h"
#include "sshx/client.h"

namespace {

struct LangGuard {
  ~LangGuard() { i18n::Set("zh"); }
};

TEST(MaskSecrets, Table) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      // the key and the separator stay; only the first word of the value goes
      {"token=a b", "token=*** b"},
      {"TOKEN = abc def", "TOKEN = *** def"},
      // a quoted value goes whole, blanks inside included; a JSON key keeps its quotes
      {"\"PASSWORD\": \"x y\", \"user\": \"u\"", "\"PASSWORD\": ***, \"user\": \"u\""},
      {"password=\"x y\" tail", "password=*** tail"},
      // an escaped quote does not end a JSON value, and a quoted run glued to more
      // text is one value: no piece of either may show
      {"\"password\": \"a\\\"b c\", \"user\": \"u\"", "\"password\": ***, \"user\": \"u\""},
      {"password=\"ab\"cd tail", "password=*** tail"},
      // the scheme word goes with the credential
      {"authorization: Bearer abc.def ok", "authorization: *** ok"},
      {"Authorization:bearer   xyz", "Authorization:***"},
      // a web-token-like run vanishes wherever it stands
      {"cookie eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "cookie *** end"},
      {"eyJshort.x stays", "eyJshort.x stays"},
      // blanks after the separator belong to the key part: a value on the next line goes too
      {"secret:\n   s3cr3t\nnext", "secret:\n   ***\nnext"},
      {"passwd:\t\tp w", "passwd:\t\t*** w"},
      // several on one line; text without credentials is left alone
      {"token=1 password=2", "token=*** password=***"},
      {"a password is needed", "a password is needed"},
      {"固件 3.20 token=令牌 完", "固件 3.20 token=*** 完"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repair::maskSecrets(c.in), c.out) << c.in;
}

TEST(DiagnosticsReport, HeaderOutputAndErrorSection) {
  LangGuard g;
  for (const char* lang : {"en", "zh"}) {
    i18n::Set(lang);
    std::string title = i18n::English() ? "\n======== Device-side errors ========\n" : "\n======== 设备端报错 ========\n";
    std::string r = repair::diagnosticsReport("H\n", "out token=t1\n", "err password: p1\n");
    EXPECT_EQ(r, "H\nout token=***\n" + title + "err password: ***\n") << lang;
    // no error output: no error section
    EXPECT_EQ(repair::diagnosticsReport("H\n", "out\n", ""), "H\nout\n") << lang;
  }
  // bytes from the tablet become valid UTF-8 before anything else reads them
  std::string r = repair::diagnosticsReport("H\n", std::string("a\xff\xfe b token=\xc3"), "");
  EXPECT_EQ(r, "H\na\xEF\xBF\xBD\xEF\xBF\xBD b token=***");
}

TEST(ValidUtf8, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文 ✓", "中文 ✓"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},                            // stray continuation byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", std::string(12, '\0')},             // above U+10FFFF (filled below)
      {"\xE4\xB8", "\xEF\xBF\xBD"},                          // cut short: one sequence, one mark
  };
  cases[6].out = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  for (const auto& c : cases) EXPECT_EQ(core::validUtf8(c.in), c.out) << c.in;
}

TEST(DiagnosticsCommand, CarriesTheScriptUnexpanded) {
  std::string cmd = repair::diagnosticsCommand();
  ASSERT_TRUE(cmd.starts_with("UI_LANG=zh bash -s <<'VEYRA_DIAG_EOF'\n")) << cmd.substr(0, 40);
  ASSERT_TRUE(cmd.ends_with("\nVEYRA_DIAG_EOF"));
  std::string body(repair::scripts::kDiagnostics);
  // a line that ends the here-document early would run the rest under the login shell
  EXPECT_EQ(("\n" + body + "\n").find("\nVEYRA_DIAG_EOF\n"), std::string::npos);
  EXPECT_NE(cmd.find(body), std::string::npos);
}

// Every job's script travels inside the frame as a quoted here-document: a line
// that ends it early would run the rest in the session instead of the worker.
TEST(JobFrame, CarriesEveryJobScriptWhole) {
  const std::string_view scripts[] = {repair::scripts::kRescue, repair::scripts::kUninstall,
                                      repair::scripts::kPanelRepair};
  for (auto body : scripts) {
    std::string composed = repair::jobScript("j-1", body);
    EXPECT_TRUE(composed.starts_with("VEYRA_JOB='j-1'\n")) << composed.substr(0, 40);
    EXPECT_EQ(("\n" + std::string(body) + "\n").find("\nVEYRA_JOB_BODY\n"), std::string::npos);
    std::string b(body);
    while (!b.empty() && b.back() == '\n') b.pop_back();
    EXPECT_NE(composed.find("<<'VEYRA_JOB_BODY'\n" + b + "\nVEYRA_JOB_BODY\n"), std::string::npos);
    EXPECT_EQ(composed.find("@JOB_BODY@"), std::string::npos);
  }
}

}  // namespace

// The journal query's answer comes from the tablet: the exit code is read only when
// it is a number, and the outcome reaches the user's message as text.
TEST(ParseJournal, Table) {
  struct Case {
    std::string in;
    bool running;
    int rc;
    std::string outcome;
  } cases[] = {
      {"rc=0\noutcome=removed\n", false, 0, "removed"},
      {"running\noutcome=\n", true, -1, ""},
      {"rc=\noutcome=x", false, -1, "x"},
      {"rc=abc\n", false, -1, ""},
      {"rc=99999999999999999999\n", false, -1, ""},  // out of range is no code
      {"outcome=half \xe6\x96\nrc=3\n", false, 3, "half \xEF\xBF\xBD"},
      {"", false, -1, ""},
  };
  for (const auto& c : cases) {
    auto j = repair::parseJournal(c.in);
    EXPECT_TRUE(j.reached) << c.in;
    EXPECT_EQ(j.running, c.running) << c.in;
    EXPECT_EQ(j.rc, c.rc) << c.in;
    EXPECT_EQ(j.outcome, c.outcome) << c.in;
  }
}

// The journal query run by bash against a journal folder here, with the tablet's
// `kill -0` replaced: the worker may rename its status into place and end just
// as the query looks at it, and a job that ended well must then read as ended.
TEST(JournalQuery, AWorkerEndingAsItIsLookedAtHasLeftItsStatus) {
  namespace fs = std::filesystem;
  const std::string name = "query-test-" + std::to_string(getpid());
  const fs::path dir = fs::path("/tmp/veyra-jobs") / name;
  struct Case {
    const char* what;
    const char* status;  // the status file there before the query: "rc", "rc.tmp" or none
    const char* kill;    // the body of the stand-in for kill
    bool running;
    int rc;
  } cases[] = {
      {"ends between the looks", "rc.tmp", "mv \"$D/rc.tmp\" \"$D/rc\"; return 1", false, 0},
      {"ended before", "rc", "return 1", false, 0},
      {"still running", "", "return 0", true, -1},
      {"gone without a status", "", "return 1", false, -1},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "pid") << "4242\n";
    std::ofstream(dir / "outcome") << "uninstalled\n";
    if (*c.status) std::ofstream(dir / c.status) << "0\n";
    const std::string script = "D='" + dir.string() + "'\nkill() { " + c.kill + "; }\n" + repair::journalQuery(name);
    FILE* p = popen(("bash -c " + sshx::shellQuote(script)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    auto j = repair::parseJournal(out);
    EXPECT_EQ(j.running, c.running) << c.what << "\n" << out;
    EXPECT_EQ(j.rc, c.rc) << c.what << "\n" << out;
    EXPECT_EQ(j.outcome, "uninstalled") << c.what;
  }
  fs::remove_all(dir);
}

// What a task reports when following its job ended early, against what the
// tablet's journal says; a journal of another run counts for nothing.
TEST(JudgeFollowing, Table) {
  i18n::Set("en");
  const repair::Job job{"j", "", {}, "自行做完", "finishes by itself"};
  const core::Status lost = core::fail(core::Error("connection lost"));
  const core::Status exit3 = core::fail(core::Error("exit status 3"));
  auto jr = [](bool reached, bool running, int rc, std::string outcome, std::string run) {
    repair::Journal j;
    j.reached = reached;
    j.running = running;
    j.rc = rc;
    j.outcome = std::move(outcome);
    j.run = std::move(run);
    return j;
  };
  struct Case {
    const char* name;
    core::Status followed;
    bool cancelled;
    repair::Journal j;
    bool ok;
    std::string text;  // the error's text ("" when ok)
  } cases[] = {
      {"cancel after the job ended well", lost, true, jr(true, false, 0, "done", "r1"), true, ""},
      {"link lost after the job ended well", lost, false, jr(true, false, 0, "done", "r1"), true, ""},
      {"an earlier run's success", lost, true, jr(true, false, 0, "done", "r0"), false, "cancelled"},
      {"an earlier run's success, link lost", lost, false, jr(true, false, 0, "done", "r0"), false,
       "connection lost"},
      {"the job's own failure", exit3, false, jr(true, false, 3, "undone", "r1"), false, "exit status 3"},
      {"cancel after the job failed", lost, true, jr(true, false, 3, "undone", "r1"), false,
       "cancelled; on the tablet the job had already ended: undone (exit code 3)"},
      {"still running", lost, true, jr(true, true, -1, "", "r1"), false,
       "cancelled; the job is still running on the tablet, which finishes by itself"},
      {"no answer", lost, false, jr(false, false, -1, "", ""), false,
       "connection lost; the link is gone: if the tablet is still on, it finishes by itself; if it lost power, the "
       "job stopped part-way and can be run again; connect again to see the result"},
  };
  for (auto& c : cases) {
    auto st = repair::judgeFollowing(c.followed, c.cancelled, c.j, "r1", job);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().text(), c.text) << c.name;
    }
  }
}
