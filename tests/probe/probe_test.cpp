/*
 * Table-driven tests of the probe module. classify picks a model key and a localized name from the
 * device-tree model, screen size and architecture. atoi accepts only a strict integer form.
 * parseLines splits key=value text and parse maps it into an Info record. FWID and the JSON
 * conversion shape that record for the page. The last test pipes the embedded kScript into the
 * system shell and checks that its output parses. Tests that switch language restore "zh"
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "core/text.h"
#include "i18n/i18n.h"
#include "probe/probe.h"

namespace {

// Its destructor puts the language back to "zh" however the test leaves scope, so later tests see
// the default.
struct LangGuard {
  ~LangGuard() { i18n::Set("zh"); }
};

// From the rows below: a known model string beats the size, and "Chiappa" wins over "Ferrari". A
// size alone is used only when the model is not recognised. An unknown model shows the
// architecture in its name only for armv7l, so x86_64 at 800,600 gives "Unknown model (800,600)".
TEST(Classify, Table) {
  LangGuard g;
  struct Case {
    const char *model, *res, *arch, *lang, *key, *name;
  } cases[] = {
      {"reMarkable Chiappa", "", "aarch64", "en", "rmppm", "reMarkable Paper Pro Move"},
      // the model text wins over a size that says otherwise
      {"reMarkable Ferrari", "1404,1872", "aarch64", "en", "rmpp", "reMarkable Paper Pro"},
      {"reMarkable Ferrari", "", "aarch64", "en", "rmpp", "reMarkable Paper Pro"},
      {"reMarkable 2.0", "", "armv7l", "en", "rm2", "reMarkable 2"},
      {"Chiappa Ferrari", "", "", "en", "rmppm", "reMarkable Paper Pro Move"},
      {"", "1696,954", "", "en", "rmppm", "reMarkable Paper Pro Move"},
      {"Some board", "1404,1872", "aarch64", "en", "rm2", "reMarkable 2"},
      {"", "2160,2880", "", "en", "rmpp", "reMarkable Paper Pro"},
      {"Some board", "1404,1873", "armv7l", "en", "unknown", "Unknown model (armv7l, 1404,1873)"},
      {"Some board", "", "armv7l", "en", "unknown", "Unknown model (armv7l, )"},
      {"", "800,600", "x86_64", "en", "unknown", "Unknown model (800,600)"},
      {"", "800,600", "x86_64", "zh", "unknown", "未知型号 (800,600)"},
      {"", "", "armv7l", "zh", "unknown", "未知型号 (armv7l, )"},
      // near misses do not count
      {"remarkable 2", "1404, 1872", "", "en", "unknown", "Unknown model (1404, 1872)"},
  };
  for (const auto& c : cases) {
    // The language is set per case because the unknown-model name is translated.
    i18n::Set(c.lang);
    auto m = probe::classify(c.model, c.res, c.arch);
    EXPECT_EQ(m.key, c.key) << c.model << " | " << c.res << " | " << c.arch;
    EXPECT_EQ(m.name, c.name) << c.model << " | " << c.res << " | " << c.arch;
  }
}

// Surrounding whitespace and one sign are allowed, and leading zeros are fine. Anything else gives
// 0: hex, decimals, inner spaces, doubled signs or a bare sign. 9223372036854775807 is the int64
// maximum; one more overflows and gives 0 rather than being clamped.
TEST(Atoi, Table) {
  struct Case {
    const char* in;
    std::int64_t out;
  } cases[] = {
      {"0", 0},        {"42", 42},       {" \t42\r\n", 42}, {"\v\f7 ", 7},      {"-3", -3},
      {"+5", 5},       {"", 0},          {"   ", 0},        {"abc", 0},        {"12abc", 0},
      {"1 2", 0},      {"+", 0},         {"-", 0},          {"+-5", 0},        {"--5", 0},
      {"0x10", 0},     {"1.5", 0},       {"007", 7},        {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},  // out of range is not a number here
  };
  for (const auto& c : cases) EXPECT_EQ(probe::atoi(c.in), c.out) << "'" << c.in << "'";
}

// Each line is trimmed, then split at its first '=', and only the value is trimmed again, so
// "spaced " keeps its trailing space. Lines without '=' and empty lines are dropped, and a later
// duplicate replaces an earlier one. That leaves 6 keys: arch, foo, empty, dup, "spaced " and
// last.
TEST(ParseLines, SplittingAndTrimming) {
  auto kv = probe::parseLines(
      "  arch=aarch64 \r\n"
      "foo=a=b\n"
      "no equals sign here\n"
      "\n"
      "empty=\n"
      "dup=first\n"
      "dup=second\n"
      "spaced =  x y \t\n"
      "last=unterminated");
  EXPECT_EQ(kv.at("arch"), "aarch64");
  EXPECT_EQ(kv.at("foo"), "a=b");
  EXPECT_EQ(kv.at("empty"), "");
  EXPECT_EQ(kv.at("dup"), "second");
  EXPECT_EQ(kv.at("spaced "), "x y");  // the key is the text before "=", as it stands
  EXPECT_EQ(kv.at("last"), "unterminated");
  EXPECT_EQ(kv.count("no equals sign here"), 0u);
  EXPECT_EQ(kv.size(), 6u);
}

TEST(Parse, FullRecordOfAPaperProMove) {
  i18n::Set("en");
  LangGuard g;
  auto i = probe::parse(
      "arch=aarch64\nfw=20250101120000\nimg=3.20.0.92\ndtmodel=reMarkable Chiappa\nres=1696,954\n"
      "slot=/dev/mmcblk0p2\nnext=/dev/mmcblk0p3\nerra=0\nerrb=2\nsecboot=closed\nlse=1\n"
      "rootfree=1048575\nhomefree=2097152\nxovi=1\ntovik=1\ntovikfw=20250101120000-3.20.0.92\n"
      "veyraver=v1.2.0\nlangpackver=7\nandroidver=\nveyra=1\nveyraactive=1\nxochitl=1\n"
      "foreign= other.conf more.conf\n");
  EXPECT_EQ(i.Arch, "aarch64");
  EXPECT_EQ(i.FWVersion, "20250101120000");
  EXPECT_EQ(i.IMGVersion, "3.20.0.92");
  EXPECT_EQ(i.Resolution, "1696,954");
  EXPECT_EQ(i.ModelKey, "rmppm");
  EXPECT_EQ(i.Model, "reMarkable Paper Pro Move");
  EXPECT_EQ(i.ActiveSlot, "/dev/mmcblk0p2");
  EXPECT_EQ(i.NextBoot, "/dev/mmcblk0p3");
  EXPECT_EQ(i.ErrcntA, 0);
  EXPECT_EQ(i.ErrcntB, 2);
  EXPECT_EQ(i.Secboot, "closed");
  EXPECT_TRUE(i.HasLSE);
  // The free-space values are divided by 1024 and rounded down: 1048575 / 1024 gives 1023, and
  // 2097152 / 1024 gives 2048.
  EXPECT_EQ(i.RootFreeMB, 1023);  // rounded down
  EXPECT_EQ(i.HomeFreeMB, 2048);
  EXPECT_TRUE(i.HaveXovi);
  EXPECT_TRUE(i.TovikInstalled);
  EXPECT_TRUE(i.VeyraInstalled);
  EXPECT_TRUE(i.VeyraActive);
  EXPECT_TRUE(i.XochitlActive);
  EXPECT_FALSE(i.InAndroidMode);
  EXPECT_FALSE(i.AndroidInstalled);
  EXPECT_FALSE(i.InitIsWrapper);
  EXPECT_EQ(i.TovikFW, "20250101120000-3.20.0.92");
  EXPECT_EQ(i.VeyraVersion, "v1.2.0");
  EXPECT_EQ(i.LangpackVersion, "7");
  EXPECT_EQ(i.LangpackLatest, "");  // the application fills it, never the script
  EXPECT_EQ(i.ForeignLauncher, "other.conf more.conf");
  EXPECT_EQ(i.FWID(), "20250101120000-3.20.0.92");
}

// A flag is true only when its trimmed value is exactly "1", so "11", "yes" and "true" stay false.
TEST(Parse, FlagsAreTrueOnlyForOne) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {{"xovi=1", true},  {"xovi= 1 ", true}, {"xovi=0", false}, {"xovi=11", false},
               {"xovi=yes", false}, {"xovi=", false},  {"xovi=true", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(probe::parse(c.line).HaveXovi, c.want) << c.line;
}

// "1023" becomes 0 MB because it is less than 1024, while "1024" becomes 1. Missing, empty or
// non-numeric values all give 0.
TEST(Parse, NumbersAndMissingKeys) {
  struct Case {
    const char* out;
    std::int64_t root, home, erra;
  } cases[] = {
      {"rootfree=1048575\nhomefree=1024\nerra=3", 1023, 1, 3},
      {"rootfree=1023\nhomefree=abc\nerra=", 0, 0, 0},
      {"rootfree=\nerra= 5 ", 0, 0, 5},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto i = probe::parse(c.out);
    EXPECT_EQ(i.RootFreeMB, c.root) << c.out;
    EXPECT_EQ(i.HomeFreeMB, c.home) << c.out;
    EXPECT_EQ(i.ErrcntA, c.erra) << c.out;
  }
}

TEST(Parse, UnknownArmv7lWithoutFrameBuffer) {
  i18n::Set("en");
  LangGuard g;
  auto i = probe::parse("arch=armv7l\ndtmodel=Custom i.MX7 board\nres=\n");
  EXPECT_EQ(i.ModelKey, "unknown");
  EXPECT_EQ(i.Model, "Unknown model (armv7l, )");  // the size as read, before the fall-back
  // With res empty, the record's Resolution falls back to the dtmodel text, while Model was
  // already built from the empty size.
  EXPECT_EQ(i.Resolution, "Custom i.MX7 board");
}

// Keys that the output omits leave their flags at false.
TEST(Parse, AndroidModeOutput) {
  // In Android mode the script prints neither veyraactive nor xochitl.
  auto i = probe::parse("arch=aarch64\ndtmodel=reMarkable Chiappa\nandroidmode=1\nandroid=1\ninitwrap=1\nforeign=\n");
  EXPECT_TRUE(i.InAndroidMode);
  EXPECT_TRUE(i.AndroidInstalled);
  EXPECT_TRUE(i.InitIsWrapper);
  EXPECT_FALSE(i.VeyraActive);
  EXPECT_FALSE(i.XochitlActive);
  EXPECT_EQ(i.ForeignLauncher, "");
}

TEST(Parse, TabletBytesBecomeText) {
  // Broken sequences anywhere in a line (key, value, the model and size that name an
  // unknown tablet) reach the record as U+FFFD, so the page's JSON and the log get
  // text; a strict dump throws on the first invalid byte.
  i18n::Set("en");
  LangGuard g;
  const std::string out =
      "arch=armv7l\n"
      "dtmodel=Board \xff\xfe\n"
      "res=14\xc3\n"
      "fw=2025\xe2\x82\n"
      "img=3.\xed\xa0\x80\n"  // an encoded surrogate is no text either
      "veyraver=v1.\xc0\xaf\n"
      "\x80xovi=1\n"
      "foreign=caf\xc3\xa9.conf\n";  // well-formed text stays as it is
  auto kv = probe::parseLines(out);
  // Each broken sequence becomes EF BF BD, the UTF-8 bytes of U+FFFD. The truncated "\xe2\x82"
  // gives one replacement, the encoded surrogate three and the overlong "\xc0\xaf" two, as the
  // checks below expect.
  EXPECT_EQ(kv.at("fw"), "2025\xEF\xBF\xBD");
  EXPECT_EQ(kv.at("\xEF\xBF\xBDxovi"), "1");
  auto i = probe::parse(out);
  EXPECT_EQ(i.FWVersion, "2025\xEF\xBF\xBD");
  EXPECT_EQ(i.IMGVersion, "3.\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(i.VeyraVersion, "v1.\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(i.Model, "Unknown model (armv7l, 14\xEF\xBF\xBD)");
  EXPECT_EQ(i.ForeignLauncher, "caf\xc3\xa9.conf");
  EXPECT_FALSE(i.HaveXovi);  // a mangled key is not the key
  nlohmann::ordered_json j = i;
  std::string text;
  EXPECT_NO_THROW(text = j.dump());
  EXPECT_EQ(core::validUtf8(text), text);
}

// FWID joins fw and img with '-'. It drops img when img is empty, and it is empty whenever fw is
// empty, even if img is set.
TEST(FWID, Table) {
  struct Case {
    const char *fw, *img, *want;
  } cases[] = {{"A", "B", "A-B"}, {"A", "", "A"}, {"", "B", ""}, {"", "", ""}};
  for (const auto& c : cases) {
    probe::Info i;
    i.FWVersion = c.fw;
    i.IMGVersion = c.img;
    EXPECT_EQ(i.FWID(), c.want) << c.fw << "/" << c.img;
  }
}

TEST(InfoJson, KeysInFieldOrderWithTypes) {
  probe::Info i;
  i.Arch = "armv7l";
  i.ErrcntB = 4;
  i.HasLSE = true;
  // ordered_json keeps insertion order, so the key list below also checks the order in which the
  // conversion writes the fields.
  nlohmann::ordered_json j = i;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {
      "arch",           "fwVersion",      "imgVersion",     "resolution",      "model",          "modelKey",
      "activeSlot",     "nextBoot",       "errcntA",        "errcntB",         "secboot",        "hasLSE",
      "rootFreeMB",     "homeFreeMB",     "haveXovi",       "tovikInstalled",  "veyraInstalled", "veyraActive",
      "tovikFW",        "veyraVersion",   "langpackVersion", "langpackLatest", "xochitlActive",  "inAndroidMode",
      "androidInstalled", "androidVersion", "initIsWrapper", "foreignLauncher"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["arch"], "armv7l");
  EXPECT_TRUE(j["errcntB"].is_number_integer());
  EXPECT_EQ(j["errcntB"], 4);
  EXPECT_TRUE(j["hasLSE"].is_boolean());
  EXPECT_EQ(j["hasLSE"], true);
}

TEST(Script, RunsUnderAPosixShell) {
  // The embedded bytes under dash on this machine: every key the record needs
  // comes out, and the values read from the system make sense.
  // A file of this run's own: the suite may run beside another build's copy of it.
  const std::string outFile = "/tmp/veyra-probe-script-" + std::to_string(getpid()) + ".out";
  // sh reads the script from its stdin. 2>&1 sends any error message into the same file, where the
  // line check at the end would catch it. The file name carries the pid so parallel runs do not
  // share it.
  FILE* p = popen(("sh >" + outFile + " 2>&1").c_str(), "w");
  ASSERT_NE(p, nullptr);
  fwrite(probe::kScript.data(), 1, probe::kScript.size(), p);
  // pclose waits for sh to exit, so the file is complete before it is read.
  pclose(p);
  std::string out;
  if (FILE* f = fopen(outFile.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  std::remove(outFile.c_str());
  auto kv = probe::parseLines(out);
  for (const char* k : {"arch", "fw", "img", "dtmodel", "res", "slot", "next", "erra", "errb", "secboot", "rootfree",
                        "homefree", "tovikfw", "veyraver", "langpackver", "androidver", "foreign"})
    EXPECT_EQ(kv.count(k), 1u) << k << " missing in:\n" << out;
  struct utsname u;
  uname(&u);
  // The script's arch must equal the kernel's machine name for the host running the test.
  EXPECT_EQ(kv["arch"], u.machine);
  EXPECT_GT(probe::parse(out).RootFreeMB, 0);
  // Errors stay silent: every line is a key=value line.
  for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
    // A final line without '\n' is taken to the end of the text. After a trailing '\n' the loop
    // stops with at equal to the size, so no empty line is checked.
    nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    EXPECT_NE(out.substr(at, nl - at).find('='), std::string::npos) << out.substr(at, nl - at);
  }
}

}  // namespace
