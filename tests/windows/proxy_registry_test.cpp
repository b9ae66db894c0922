// Proxy detection against the registry's Internet Settings, written here into the
// test's own Wine prefix (or the user's hive on Windows, restored afterwards).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "netx/netx.h"

namespace {

// Every helper below addresses this key under HKEY_CURRENT_USER, so tests touch only the current
// user's Internet Settings.
constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Queries twice: first with a null buffer to learn the type and byte size, then into a buffer of
// that size; a key that won't open or an absent value gives nullopt.
std::optional<Value> read(const wchar_t* name) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  Value v;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(k, name, nullptr, &v.type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    v.data.resize(size);
    rc = RegQueryValueExW(k, name, nullptr, &v.type, v.data.data(), &size);
  }
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

void write(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type, data, size), ERROR_SUCCESS);
}
void setDword(const wchar_t* name, DWORD v) { write(name, REG_DWORD, &v, sizeof v); }
void setString(const wchar_t* name, const std::wstring& s, DWORD type = REG_SZ) {
  write(name, type, s.c_str(), static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)));
}
// The result is ignored, so deleting a value that is already absent is harmless.
void remove(const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name); }

// Keeps the user's settings and the proxy environment out of the test.
class Registry : public ::testing::Test {
 protected:
  // The snapshot is taken before any test writes, and the proxy variables are cleared because the
  // environment takes precedence over the registry.
  void SetUp() override {
    enable_ = read(L"ProxyEnable");
    server_ = read(L"ProxyServer");
    for (const char* n : {"https_proxy", "all_proxy", "http_proxy"}) _putenv_s(n, "");
  }
  void TearDown() override {
    restore(L"ProxyEnable", enable_);
    restore(L"ProxyServer", server_);
  }
  // A value that was absent at SetUp is deleted; otherwise its original type and bytes are written
  // back unchanged.
  static void restore(const wchar_t* name, const std::optional<Value>& v) {
    if (!v) return remove(name);
    write(name, v->type, v->data.data(), static_cast<DWORD>(v->data.size()));
  }
  std::optional<Value> enable_, server_;
};

TEST_F(Registry, SettingsAsWindowsWritesThem) {
  struct Case {
    std::optional<DWORD> enable;
    std::optional<std::wstring> server;
    const char* want;
  } cases[] = {
      {1, L"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {0, L"127.0.0.1:7890", ""},
      {std::nullopt, L"127.0.0.1:7890", ""},
      {1, std::nullopt, ""},
      {1, L"http=127.0.0.1:1;https=127.0.0.1:2;socks=127.0.0.1:3", "http://127.0.0.1:2"},
      {1, L"socks=127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {1, L"ftp=x:21;gopher=y:70", ""},
      {1, L"HTTPS=a:1;junk;https=b:2", "http://b:2"},
      {1, L"  10.0.0.1:8080 second", "http://10.0.0.1:8080"},
      {1, L"代理.example:8080", "http://代理.example:8080"},  // UTF-16 in the registry, UTF-8 here
      {1, L"", ""},
  };
  // Each case sets or deletes both values, so nothing from the previous case carries over.
  for (const auto& c : cases) {
    if (c.enable) setDword(L"ProxyEnable", *c.enable);
    else remove(L"ProxyEnable");
    if (c.server) setString(L"ProxyServer", *c.server);
    else remove(L"ProxyServer");
    EXPECT_EQ(netx::DetectProxy(), c.want) << "enable " << (c.enable ? std::to_string(*c.enable) : "missing");
  }
}

// Only a REG_DWORD enable flag and a REG_SZ server are accepted; a string flag, an expandable
// string or a DWORD server each yield no proxy.
TEST_F(Registry, ValuesOfAnotherTypeAreIgnored) {
  setString(L"ProxyEnable", L"1");  // a string, not a DWORD
  setString(L"ProxyServer", L"127.0.0.1:7890");
  EXPECT_EQ(netx::DetectProxy(), "");
  setDword(L"ProxyEnable", 1);
  setString(L"ProxyServer", L"127.0.0.1:7890", REG_EXPAND_SZ);
  EXPECT_EQ(netx::DetectProxy(), "");
  setDword(L"ProxyServer", 7890);
  EXPECT_EQ(netx::DetectProxy(), "");
}

TEST_F(Registry, EnvironmentComesFirst) {
  setDword(L"ProxyEnable", 1);
  setString(L"ProxyServer", L"127.0.0.1:7890");
  // The socks5h scheme is reported as socks5, and the registry's proxy is not used while this
  // variable is set.
  _putenv_s("HTTPS_PROXY", "socks5h://10.1.1.1:1080");
  EXPECT_EQ(netx::DetectProxy(), "socks5://10.1.1.1:1080");
  // Clearing the variable makes detection fall back to the registry again.
  _putenv_s("HTTPS_PROXY", "");
  EXPECT_EQ(netx::DetectProxy(), "http://127.0.0.1:7890");
}

}  // namespace
