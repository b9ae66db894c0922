// The application on Windows: a downloaded bundle is byte for byte the source (a
// text-mode write would turn every line feed into CR LF), in a cache folder whose
// name is not ASCII, replacing the previous download; remembered passwords of the
// older service name are read, never deleted.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "servers.h"
#include "temp_dir.h"
#include "zipmaker.h"

namespace fs = std::filesystem;
namespace creds = platform::credentials;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bundle whose stored payload is full of the bytes text mode changes: LF, CR LF,
// Ctrl-Z, and every other byte value.
std::string textTrapBundle() {
  std::string payload;
  for (int round = 0; round < 2048; ++round) {
    for (int b = 0; b < 256; ++b) payload.push_back(static_cast<char>(b));
    payload += "\n\r\n\x1a\n";
  }
  std::vector<bundletest::Member> m = {{"dist/a.qm", payload, true}, {"bin/b", "line\nfeed\n", true}};
  m.push_back({"manifest.json", bundletest::manifestFor(m).dump()});
  fs::path dir = testutil::makeTempDir("veyra-zip-");
  bundletest::writeZip((dir / "b.zip").string(), m);
  std::string bytes = readAll(dir / "b.zip");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bytes;
}

TEST(Download, WrittenFileIsByteIdenticalToTheSource) {
  nettest::HttpsServer srv;
  const std::string source = textTrapBundle();
  ASSERT_NE(source.find('\n'), std::string::npos);
  srv.put("veyra-bundle.zip", source);

  fs::path dir = testutil::makeTempDir("veyra-dl-test-");
  apptest::FakeShell shell;
  app::Options o;
  o.baseDir = (dir / "config").string();
  o.cacheDir = platform::u8string(dir / fs::path(L"缓存"));  // a user's folder need not be ASCII
  o.caFile = srv.caFile();
  {
    app::App a(shell, o);
    a.startup(core::Context::background());
    // The second download replaces the first one's file.
    for (int round = 0; round < 2; ++round) {
      auto info = a.DownloadBundle({srv.url("/files/veyra-bundle.zip")}, "");
      ASSERT_TRUE(info) << info.error().text();
      EXPECT_EQ(platform::u8path(info->path), dir / fs::path(L"缓存") / "veyra-assistant" / "veyra-bundle.zip");
      std::string written = readAll(platform::u8path(info->path));
      EXPECT_EQ(written.size(), source.size());
      EXPECT_EQ(bundletest::sha256Hex(written), bundletest::sha256Hex(source));
      EXPECT_FALSE(fs::exists(platform::u8path(info->path + ".part")));
    }
    a.shutdown();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Passwords, LegacyServiceIsReadButNeverDeleted) {
  std::wstring target = L"tovik-assistant:10.0.0.5", user = L"10.0.0.5";
  std::string secret = "old-pw";
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user.data();
  c.CredentialBlobSize = static_cast<DWORD>(secret.size());
  c.CredentialBlob = reinterpret_cast<BYTE*>(secret.data());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();

  fs::path dir = testutil::makeTempDir("veyra-cred-test-");
  apptest::FakeShell shell;
  app::Options o;
  o.baseDir = dir.string();
  {
    app::App a(shell, o);
    a.startup(core::Context::background());
    EXPECT_EQ(a.LoadPassword(" 10.0.0.5 "), "old-pw");
    EXPECT_EQ(a.LoadPassword("10.0.0.6"), "");
    ASSERT_TRUE(creds::Save("veyra-assistant", "10.0.0.5", "new-pw"));
    EXPECT_EQ(a.LoadPassword("10.0.0.5"), "new-pw");  // the current service wins
    a.ForgetPassword("10.0.0.5");
    EXPECT_TRUE(creds::Load("veyra-assistant", "10.0.0.5").error().is(core::ErrorKind::NotFound));
    EXPECT_EQ(a.LoadPassword("10.0.0.5"), "old-pw");
    a.shutdown();
  }
  (void)creds::Remove("tovik-assistant", "10.0.0.5");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
