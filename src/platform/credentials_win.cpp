// Windows Credential Manager. Each secret is a generic credential whose target is
// "service:account", whose user name is the account and whose blob is the
// secret's UTF-8 bytes, kept on this computer for this user (not roamed). Entries
// written in that form by earlier versions stay readable.
#include <windows.h>
#include <wincred.h>

#include <vector>

#include "i18n/i18n.h"
#include "platform/credentials.h"

namespace platform::credentials {
namespace {

// Converts UTF-8 to UTF-16 in two calls, the first measuring the length. Empty input returns early
// rather than making a zero-length call.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The system allocates the buffer and formats the text for code in the default language. The text
// is converted to UTF-8, trailing line breaks and spaces are stripped, and the buffer is freed.
// With no text the result is "error " followed by the number.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf) LocalFree(buf);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

core::Error storeError(DWORD code) {
  return core::errorT("系统钥匙串出错: %s", "system keychain error: %s", systemMessage(code));
}

// The NotFound kind lets callers tell a missing entry apart from a store failure.
core::Error notFound() {
  return core::Error(i18n::T("钥匙串里没有这条密码", "no such password in the keychain"), core::ErrorKind::NotFound);
}

// For example, service "mail" and account "bob" give the target "mail:bob".
std::wstring target(const std::string& service, const std::string& account) { return widen(service + ":" + account); }

}  // namespace

// Credential Manager answers in-process: no call waits on another program.
void SetCallLimit(std::chrono::milliseconds) {}

// A secret over kMaxSecretBytes is refused before the store is touched. ctx goes unused because no
// call here waits on another program.
core::Status Save(const std::string& service, const std::string& account, const std::string& secret, const core::Ctx&) {
  if (secret.size() > kMaxSecretBytes)
    return core::fail(core::errorT("密码太长, 系统钥匙串最多存 %d 字节", "password too long; the system keychain holds at most %d bytes",
                                   kMaxSecretBytes));
  std::wstring t = target(service, account);
  std::wstring user = widen(account);
  // The blob holds the secret's bytes without a terminator, so an empty secret is stored with size
  // 0 and a null blob.
  std::vector<BYTE> blob(secret.begin(), secret.end());
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = t.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // GetLastError is read at once, before any other call can overwrite it.
  if (!CredWriteW(&cred, 0)) return core::fail(storeError(GetLastError()));
  return {};
}

// ERROR_NOT_FOUND becomes the NotFound error, and any other code becomes the system's message for
// it.
core::Result<std::string> Load(const std::string& service, const std::string& account, const core::Ctx&) {
  std::wstring t = target(service, account);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(t.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return core::fail(notFound());
    return core::fail(storeError(code));
  }
  // Copies exactly CredentialBlobSize bytes, with no terminator expected. This must happen before
  // CredFree releases the buffer the system allocated.
  std::string out(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  CredFree(cred);
  return out;
}

// Errors map the same way as in Load: ERROR_NOT_FOUND means nothing was stored.
core::Status Remove(const std::string& service, const std::string& account, const core::Ctx&) {
  std::wstring t = target(service, account);
  if (!CredDeleteW(t.c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return core::fail(notFound());
    return core::fail(storeError(code));
  }
  return {};
}

// Credential Manager is part of every Windows system.
core::Status Available() { return {}; }

}  // namespace platform::credentials
