// Pure text helpers of the remote shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "sshx/client.h"
#include "sshx/session.h"

namespace {

TEST(LineWriter, SplitsOnlyAtLineFeeds) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\r\nb\n\n  c"}, {"a", "b", "  c"}},               // CR LF, empty line dropped, last line by flush
      {{"10%\r20%\r30%\n"}, {"10%\r20%\r30%"}},             // progress stays one line
      {{"he", "llo\nwor", "ld"}, {"hello", "world"}},       // pieces joined
      {{"x\r\r\n", "\r\n"}, {"x"}},                         // only trailing CRs go; a bare CR line is empty
      {{"tail\r\n\r"}, {"tail"}},                           // flush trims CR and LF
      {{""}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    sshx::LineWriter w([&got](std::string_view l) { got.emplace_back(l); });
    for (const auto& piece : c.writes) EXPECT_EQ(w.Write(piece), piece.size());
    w.flush();
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.writes);
  }
}

TEST(LineWriter, TwoWritersNeverMixWithinALine) {
  std::vector<std::string> got;
  sshx::LineWriter w([&got](std::string_view l) { got.emplace_back(l); });
  auto writer = [&w](char ch) {
    std::string line(50, ch);
    line += '\n';
    for (int i = 0; i < 2000; ++i) w.Write(line);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  ASSERT_EQ(got.size(), 4000u);
  for (const auto& l : got) EXPECT_TRUE(l == std::string(50, 'a') || l == std::string(50, 'b')) << l;
}

TEST(ShellQuote, QuotesEverythingAsOneWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf /) `x` \"y\" \n;", "'$(rm -rf /) `x` \"y\" \n;'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sshx::shellQuote(in), want) << in;
  // What the shell makes of it is the text itself.
  // (Files named per process: another build tree's run may do the same at once.)
  const std::string out = "/tmp/veyra-quote-test-" + std::to_string(getpid());
  for (const auto& [in, want] : cases) {
    if (in.find('\n') != std::string::npos) continue;
    std::string cmd = "printf '%s' " + want + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE* f = std::fopen(out.c_str(), "rb");
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), in);
  }
  std::remove(out.c_str());
}

TEST(GroupPrologue, RunsTheCommandUnchangedAndReportsItsGroup) {
  // Under a local sh, as Dropbear would start it: output, exit status and the
  // group line come out as promised.
  std::string cmd = sshx::groupWrapped("echo \"it's $((1+2))\"; exit 4");
  // The end of input releases the waiting shell.
  const std::string gp = "/tmp/veyra-gp-" + std::to_string(getpid());
  std::string run = "sh -c " + sshx::shellQuote(cmd) + " </dev/null >" + gp + ".out 2>" + gp + ".err";
  int rc = std::system(("sh -c " + sshx::shellQuote(run)).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 4);
  FILE* f = std::fopen((gp + ".out").c_str(), "rb");
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "it's 3\n");
  f = std::fopen((gp + ".err").c_str(), "rb");
  n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string err(buf, n);
  ASSERT_FALSE(err.empty());
  auto pg = sshx::parseGroupLine(err.substr(0, err.find('\n')));
  EXPECT_TRUE(pg.has_value()) << err;
  std::remove((gp + ".out").c_str());
  std::remove((gp + ".err").c_str());

  EXPECT_EQ(sshx::parseGroupLine("\x1eveyra-pgid=1234"), 1234);
  EXPECT_FALSE(sshx::parseGroupLine("\x1eveyra-pgid=12x"));
  EXPECT_FALSE(sshx::parseGroupLine("\x1eveyra-pgid=1"));  // never init
  EXPECT_FALSE(sshx::parseGroupLine("veyra-pgid=1234"));
  long shell = 0;
  EXPECT_EQ(sshx::parseGroupLine("\x1eveyra-pgid=1234:99", &shell), 1234);
  EXPECT_EQ(shell, 99);
  EXPECT_FALSE(sshx::parseGroupLine("\x1eveyra-pgid=1234:", &shell));
  EXPECT_FALSE(sshx::parseGroupLine("\x1eveyra-pgid=:99", &shell));
}

}  // namespace
