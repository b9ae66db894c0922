#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bundle/bundle.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "temp_dir.h"
#include "zipmaker.h"

namespace fs = std::filesystem;
using bundletest::Member;
using bundletest::manifestFor;
using bundletest::readBytes;
using bundletest::writeBytes;
using bundletest::openCount;
using bundletest::writeZip;
using nlohmann::json;

namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("veyra-bundle-test-") {}
};

struct LangGuard {
  ~LangGuard() { i18n::Set("zh"); }
};


Member manifestMember(const json& j) { return {"manifest.json", j.dump()}; }

// A bundle with two real members and a manifest that lists both.
std::vector<Member> goodMembers() {
  std::vector<Member> m = {{"dist/a.qm", "alpha"}, {"bin/b", std::string(5000, 'b')}};
  m.push_back(manifestMember(manifestFor(m)));
  return m;
}

}  // namespace

// Every way a bundle can be bad, in both languages, leaving no file open.
TEST(BundleOpen, BadBundlesTable) {
  LangGuard lg;
  const Member a{"a.bin", "hello"};
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::string en, zh;  // exact texts; with a trailing '*' only the beginning counts
  } cases[] = {
      {"no manifest", [&](const fs::path& p) { writeZip(p, {a}); },
       "bundle has no manifest.json; not a Veyra Assistant bundle", "安装包缺 manifest.json, 不是Veyra助手的包"},
      {"manifest in a sub-folder",
       [&](const fs::path& p) { writeZip(p, {a, {"x/manifest.json", manifestFor({a}).dump()}}); },
       "bundle has no manifest.json; not a Veyra Assistant bundle", "安装包缺 manifest.json, 不是Veyra助手的包"},
      {"listed member missing",
       [&](const fs::path& p) { writeZip(p, {a, manifestMember(manifestFor({a, {"dist/b.qm", "x"}}))}); },
       "bundle is missing dist/b.qm (listed in manifest, not in zip)", "安装包缺文件 dist/b.qm (清单有, 包里没有)"},
      {"upper-case digest",
       [&](const fs::path& p) {
         json m = manifestFor({a});
         std::string d = m["files"]["a.bin"]["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"]["a.bin"]["sha256"] = d;
         writeZip(p, {a, manifestMember(m)});
       },
       "a.bin failed verification (sha256 mismatch); the bundle is corrupt or was modified",
       "a.bin 校验失败 (sha256 不符), 安装包已损坏或被改动"},
      {"member shorter than listed",
       [&](const fs::path& p) {
         json m = manifestFor({{"a.bin", "hello world"}});  // digest of other content too
         writeZip(p, {a, manifestMember(m)});
       },
       "a.bin size mismatch (manifest 11, actual 5)", "a.bin 大小不符 (清单 11, 实际 5)"},
      {"member far longer than listed",
       [&](const fs::path& p) {
         json m = manifestFor({a});
         writeZip(p, {{"a.bin", std::string(40 << 20, 'z')}, manifestMember(m)});
       },
       "a.bin size mismatch (manifest 5, actual 41943040)", "a.bin 大小不符 (清单 5, 实际 41943040)"},
      {"unsafe archive name", [&](const fs::path& p) { writeZip(p, {a, {"../evil", "x"}, manifestMember(manifestFor({a}))}); },
       "unsafe member name ../evil", "不安全的成员名 ../evil"},
      {"absolute manifest name",
       [&](const fs::path& p) { writeZip(p, {{"/etc/passwd", "x"}, manifestMember(manifestFor({a}))}); },
       "unsafe member name /etc/passwd", "不安全的成员名 /etc/passwd"},
      {"backslash in manifest name",
       [&](const fs::path& p) {
         json m = manifestFor({a});
         m["files"]["dist\\..\\x"] = {{"size", 1}, {"sha256", "00"}};
         writeZip(p, {a, manifestMember(m)});
       },
       "unsafe member name dist\\..\\x", "不安全的成员名 dist\\..\\x"},
      {"NUL in manifest name",
       [&](const fs::path& p) {
         json m = manifestFor({a});
         m["files"][std::string("a\0b", 3)] = {{"size", 1}, {"sha256", "00"}};
         writeZip(p, {a, manifestMember(m)});
       },
       "unsafe member name a\\0b", "不安全的成员名 a\\0b"},
      {"dot-dot segment in manifest name",
       [&](const fs::path& p) {
         json m = manifestFor({a});
         m["files"]["dist/../../x"] = {{"size", 1}, {"sha256", "00"}};
         writeZip(p, {a, manifestMember(m)});
       },
       "unsafe member name dist/../../x", "不安全的成员名 dist/../../x"},
      {"manifest not JSON", [&](const fs::path& p) { writeZip(p, {a, {"manifest.json", "<html>"}}); },
       "cannot parse manifest.json: *", "manifest.json 解析失败: *"},
      {"manifest of wrong types",
       [&](const fs::path& p) {
         writeZip(p, {a, {"manifest.json", R"({"component":"veyra","files":{"a.bin":{"size":"5","sha256":"x"}}})"}});
       },
       "cannot parse manifest.json: *", "manifest.json 解析失败: *"},
      {"files not an object",
       [&](const fs::path& p) { writeZip(p, {a, {"manifest.json", R"({"files":[1,2]})"}}); },
       "cannot parse manifest.json: *", "manifest.json 解析失败: *"},
      {"duplicate member name",
       [&](const fs::path& p) {
         // The writer refuses twins, so a second name is renamed in the bytes.
         Member b{"b.bin", "other", true};
         writeZip(p, {{"a.bin", "hello", true}, b, manifestMember(manifestFor({a}))});
         std::string bytes = readBytes(p);
         for (size_t at = bytes.find("b.bin"); at != std::string::npos; at = bytes.find("b.bin", at)) bytes[at] = 'a';
         writeBytes(p, bytes);
       },
       "cannot open bundle @: duplicate member name a.bin", "打不开安装包 @: 重复的成员名 a.bin"},
      {"manifest over the size limit",
       [&](const fs::path& p) {
         // Blanks before the object: a few KiB in the zip, over 4 MiB inflated.
         writeZip(p, {a, {"manifest.json", std::string((4 << 20) + 1, ' ') + manifestFor({a}).dump()}});
       },
       "manifest.json is larger than 4 MiB; not a Veyra Assistant bundle", "manifest.json 超过 4 MiB, 不是Veyra助手的包"},
      {"truncated zip",
       [&](const fs::path& p) {
         writeZip(p, goodMembers());
         std::string b = readBytes(p);
         writeBytes(p, b.substr(0, b.size() / 2));
       },
       "cannot open bundle @: *", "打不开安装包 @: *"},
      {"central directory lies",
       [&](const fs::path& p) {
         writeZip(p, goodMembers());
         std::string b = readBytes(p);
         // The first central entry's local-header offset points into the middle.
         size_t cd = b.find("PK\x01\x02");
         b[cd + 42] = static_cast<char>(b[cd + 42] + 7);
         writeBytes(p, b);
       },
       "cannot open bundle @: *", "打不开安装包 @: *"},
      {"CRC damage",
       [&](const fs::path& p) {
         Member s{"a.bin", std::string(1000, 'q') + "MARK" + std::string(1000, 'q'), true};
         writeZip(p, {s, manifestMember(manifestFor({s}))});
         std::string b = readBytes(p);
         b[b.find("MARK")] = 'N';
         writeBytes(p, b);
       },
       "failed to read a.bin: *", "读 a.bin 失败: *"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path p = dir.path / (c.label + ".zip");
    c.make(p);
    for (const char* lang : {"en", "zh"}) {
      i18n::Set(lang);
      std::string want = std::string(lang) == "en" ? c.en : c.zh;
      if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, p.string());
      auto b = bundle::Bundle::Open(p.string(), true);
      ASSERT_FALSE(b) << c.label;
      const std::string& got = b.error().text();
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.label;
        EXPECT_GT(got.size(), want.size()) << c.label << ": the cause must follow";
        EXPECT_NE(b.error().cause(), nullptr) << c.label;
      } else {
        EXPECT_EQ(got, want) << c.label;
      }
      EXPECT_EQ(openCount(p), 0) << c.label << ": a failed open must close the archive";
    }
  }
}

// Names, paths and the parser's quote of what it read are bytes of the archive or
// the disk: the message carries them repaired to UTF-8, since it reaches the page
// and the audit log.
TEST(BundleOpen, RawBytesInMessagesBecomeText) {
  LangGuard lg;
  i18n::Set("en");
  const Member a{"a.bin", "hello"};
  // Every 'Z' of the names written is turned into the byte 0xff afterwards.
  auto withFF = [](const fs::path& p) {
    std::string b = readBytes(p);
    for (size_t at = b.find("Z."); at != std::string::npos; at = b.find("Z.", at)) b[at] = '\xff';
    writeBytes(p, b);
  };
  struct Case {
    std::string label, file;
    std::function<void(const fs::path&)> make;
    std::string want;  // '@' stands for the path as shown
  } cases[] = {
      {"unsafe name", "unsafe.zip",
       [&](const fs::path& p) {
         writeZip(p, {{"../Z.bin", "x", true}, manifestMember(manifestFor({a})), a});
         withFF(p);
       },
       "unsafe member name ../\xEF\xBF\xBD.bin"},
      {"duplicate name", "dup.zip",
       [&](const fs::path& p) {
         writeZip(p, {{"aZ.bin", "hello", true}, {"bZ.bin", "other", true}, manifestMember(manifestFor({a}))});
         std::string b = readBytes(p);
         for (size_t at = b.find("bZ.bin"); at != std::string::npos; at = b.find("bZ.bin", at)) b[at] = 'a';
         writeBytes(p, b);
         withFF(p);
       },
       "cannot open bundle @: duplicate member name a\xEF\xBF\xBD.bin"},
      {"parser quotes raw bytes", "quote.zip",
       [&](const fs::path& p) { writeZip(p, {a, {"manifest.json", "{\"a\":\xff\xfe}"}}); },
       "cannot parse manifest.json: "},
#ifndef _WIN32
      // Windows names are UTF-16: these two bytes arrive there as "ÿþ", text already.
      {"path not UTF-8", "\xff\xfe.zip", [&](const fs::path& p) { writeBytes(p, "PK\x03\x04 cut short"); },
       "cannot open bundle @: "},
#endif
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path p = dir.path / c.file;
    c.make(p);
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos)
      want.replace(at, 1, (dir.path / (c.file[0] == '\xff' ? "\xEF\xBF\xBD\xEF\xBF\xBD.zip" : c.file)).string());
    auto b = bundle::Bundle::Open(p.string(), true);
    ASSERT_FALSE(b) << c.label;
    const std::string& got = b.error().text();
    EXPECT_EQ(got.substr(0, want.size()), want) << c.label;
    EXPECT_EQ(core::validUtf8(got), got) << c.label << ": " << got;
  }
}

// A large manifest under the limit still opens: the limit is no guess at sizes.
TEST(BundleOpen, ManifestUnderTheLimitOpens) {
  TempDir dir;
  const Member a{"a.bin", "hello"};
  json m = manifestFor({a});
  m["notes"] = std::string(3 << 20, 'n');
  fs::path p = dir.path / "big-notes.zip";
  writeZip(p, {a, manifestMember(m)});
  auto b = bundle::Bundle::Open(p.string(), true);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ((*b)->info().notes.size(), size_t(3 << 20));
}

TEST(BundleOpen, GoodBundleServesMembers) {
  TempDir dir;
  fs::path p = dir.path / "b.zip";
  // Listed in an order that is not byte order; "é" sorts after "z" by bytes.
  std::vector<Member> listed = {{"zeta", "1"}, {"\xc3\xa9t\xc3\xa9", "22"}, {"Alpha", "333"}, {"dist/a.qm", ""}};
  json m = manifestFor(listed);
  m["notes"] = "first";
  std::vector<Member> all = listed;
  all.push_back(manifestMember(m));
  all.push_back({"extra/unlisted.txt", "not in the manifest"});
  writeZip(p, all);

  auto b = bundle::Bundle::Open(p.string(), true);
  ASSERT_TRUE(b) << b.error().text();
  auto& bundle = **b;
  EXPECT_EQ(bundle.Names(), (std::vector<std::string>{"Alpha", "dist/a.qm", "zeta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_TRUE(bundle.Has("zeta"));
  EXPECT_EQ(bundle.Size("Alpha"), 3);
  EXPECT_FALSE(bundle.Has("extra/unlisted.txt"));
  EXPECT_EQ(bundle.Size("extra/unlisted.txt"), 0);
  auto extra = bundle.ReadAll("extra/unlisted.txt");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, "not in the manifest");
  EXPECT_EQ(*bundle.ReadAll("dist/a.qm"), "");

  i18n::Set("en");
  auto none = bundle.Open("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "bundle has no nope");
  i18n::Set("zh");
  EXPECT_EQ(bundle.Open("nope").error().text(), "安装包没有 nope");

  nlohmann::ordered_json info = bundle.info();
  EXPECT_EQ(info.dump(), nlohmann::ordered_json({{"path", p.string()},
                                                 {"component", "veyra"},
                                                 {"version", "v1.2.1"},
                                                 {"created", "2026-11-20"},
                                                 {"notes", "first"},
                                                 {"files", 4},
                                                 {"bytes", 6}})
                             .dump());
  EXPECT_EQ(openCount(p), 1);
  ASSERT_TRUE(bundle.Close());
  EXPECT_EQ(openCount(p), 0);
}

TEST(BundleOpen, EmptyOrMissingFilesOpenAndVerify) {
  TempDir dir;
  for (const char* text : {R"({"component":"veyra","version":"v1","created":"c","files":{}})",
                           R"({"component":"veyra","version":"v1","created":"c"} trailing text is ignored)"}) {
    fs::path p = dir.path / "e.zip";
    writeZip(p, {{"manifest.json", text}, {"other", "x"}});
    auto b = bundle::Bundle::Open(p.string(), true);
    ASSERT_TRUE(b) << text << ": " << b.error().text();
    EXPECT_EQ((*b)->info().files, 0);
    EXPECT_EQ((*b)->info().bytes, 0);
    EXPECT_EQ((*b)->info().notes, "");
    EXPECT_TRUE((*b)->Names().empty());
  }
}

TEST(BundleOpen, VerifyIsSkippedOnRequestAndRunsLater) {
  TempDir dir;
  fs::path p = dir.path / "v.zip";
  Member a{"a.bin", "hello"};
  json m = manifestFor({{"a.bin", "HELLO"}});  // right size, wrong digest
  writeZip(p, {a, manifestMember(m)});
  auto b = bundle::Bundle::Open(p.string(), false);
  ASSERT_TRUE(b);
  i18n::Set("en");
  auto st = (*b)->Verify();
  i18n::Set("zh");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("a.bin failed verification"), std::string::npos);
}

TEST(SafeNames, Table) {
  for (const char* ok : {"dist/a.qm", "a..b", "..a/b", "dir/", "x/.../y", "manifest.json"})
    EXPECT_TRUE(bundle::safeMemberName(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"/abs", "..", "../x", "a/../b", "a/..", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(bundle::safeMemberName(bad)) << bad;
}
