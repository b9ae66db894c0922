// The credential store against the system's Credential Manager (Wine's, when the
// Windows build runs here): the round trip, the stored form, the size limit, and
// entries that an older version wrote under its service name (the application's
// use of them is in app_win_test).
#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <vector>

#include "i18n/i18n.h"
#include "platform/credentials.h"

namespace creds = platform::credentials;

namespace {

// A generic credential written directly, the way an earlier version stored it.
void writeRaw(const std::wstring& target, const std::wstring& user, const std::string& secret) {
  std::vector<BYTE> blob(secret.begin(), secret.end());
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(target.c_str());
  c.UserName = const_cast<wchar_t*>(user.c_str());
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.data();
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
}

class WinCreds : public ::testing::Test {
 protected:
  void SetUp() override { i18n::Set("en"); }
  void TearDown() override {
    i18n::Set("zh");
    for (const auto& [s, a] : std::vector<std::pair<std::string, std::string>>{
             {"veyra-assistant", "10.11.99.1"}, {"veyra-assistant", "odd"}, {"veyra-assistant", "big"},
             {"veyra-assistant", "10.0.0.5"}, {"tovik-assistant", "10.0.0.5"}, {"veyra-assistant", ""}})
      (void)creds::Remove(s, a);
  }
};

TEST_F(WinCreds, SaveLoadRemoveRoundTrip) {
  ASSERT_TRUE(creds::Available());
  ASSERT_TRUE(creds::Save("veyra-assistant", "10.11.99.1", "pw-one"));
  ASSERT_TRUE(creds::Save("veyra-assistant", "10.11.99.1", "pw-two"));  // replaces
  EXPECT_EQ(creds::Load("veyra-assistant", "10.11.99.1").value_or("?"), "pw-two");

  auto missing = creds::Load("veyra-assistant", "10.11.99.2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::NotFound)) << missing.error().text();

  ASSERT_TRUE(creds::Remove("veyra-assistant", "10.11.99.1"));
  EXPECT_TRUE(creds::Load("veyra-assistant", "10.11.99.1").error().is(core::ErrorKind::NotFound));
  auto again = creds::Remove("veyra-assistant", "10.11.99.1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(core::ErrorKind::NotFound));
}

TEST_F(WinCreds, StoredFormIsTheDocumentedGenericCredential) {
  const std::string secret = "pa ss'\"$(id)`;\\ 密码 \t|";
  ASSERT_TRUE(creds::Save("veyra-assistant", "10.11.99.1", secret));
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(L"veyra-assistant:10.11.99.1", CRED_TYPE_GENERIC, 0, &c)) << GetLastError();
  EXPECT_EQ(std::wstring(c->UserName ? c->UserName : L""), L"10.11.99.1");
  EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize), secret);  // UTF-8 bytes
  CredFree(c);
}

TEST_F(WinCreds, SizeLimitKeepsTheOldSecret) {
  ASSERT_TRUE(creds::Save("veyra-assistant", "big", std::string(2560, 'x')));
  EXPECT_EQ(creds::Load("veyra-assistant", "big").value_or("?").size(), 2560u);
  auto tooBig = creds::Save("veyra-assistant", "big", std::string(2561, 'y'));
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().text().find("2560"), std::string::npos) << tooBig.error().text();
  EXPECT_EQ(creds::Load("veyra-assistant", "big").value_or("?"), std::string(2560, 'x'));
}

TEST_F(WinCreds, EntriesOfTheOlderServiceAreRead) {
  // Written the way an earlier version stored it, straight through the API.
  writeRaw(L"tovik-assistant:10.0.0.5", L"10.0.0.5", "old-pw");
  EXPECT_EQ(creds::Load("tovik-assistant", "10.0.0.5").value_or("?"), "old-pw");
  EXPECT_TRUE(creds::Load("veyra-assistant", "10.0.0.5").error().is(core::ErrorKind::NotFound));
}

}  // namespace
