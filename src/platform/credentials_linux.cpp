// Secret Service through libsecret. Items carry the attributes "service" and
// "username", the form other keyring tools (secret-tool, python-keyring) read,
// and go to the default collection.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "i18n/i18n.h"
#include "platform/credentials.h"

namespace platform::credentials {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
  };
  return &s;
}

// A keyring that never answers (a bus that autolaunches nothing useful, an unlock
// prompt nobody sees) must not hang a connection: each call is cut off after this.
constexpr auto kCallLimit = std::chrono::seconds(10);

class CallLimit {
 public:
  CallLimit() : cancellable_(g_cancellable_new()), timer_([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kCallLimit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    }) {}
  ~CallLimit() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

// GLib makes a process exit when its session bus goes away; a desktop tool must
// not die because the keyring's bus did, so the shared connection is told not to.
void keepProcessOnBusLoss() {
  static std::once_flag once;
  std::call_once(once, [] {
    CallLimit limit;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, limit.get(), nullptr);
    if (!bus) return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  });
}

core::Error storeError(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return core::errorT("系统钥匙串出错: %s", "system keychain error: %s", msg);
}

}  // namespace

core::Status Save(const std::string& service, const std::string& account, const std::string& secret) {
  if (secret.size() > kMaxSecretBytes)
    return core::fail(core::errorT("密码太长, 系统钥匙串最多存 %d 字节", "password too long; the system keychain holds at most %d bytes",
                                   kMaxSecretBytes));
  keepProcessOnBusLoss();
  std::string label = "Password for '" + account + "' on '" + service + "'";
  GError* err = nullptr;
  CallLimit limit;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), limit.get(),
                                           &err, "service", service.c_str(), "username", account.c_str(), nullptr);
  if (!ok || err) return core::fail(storeError(err));
  return {};
}

core::Result<std::string> Load(const std::string& service, const std::string& account) {
  keepProcessOnBusLoss();
  GError* err = nullptr;
  CallLimit limit;
  gchar* pw = secret_password_lookup_sync(schema(), limit.get(), &err, "service", service.c_str(), "username",
                                          account.c_str(), nullptr);
  if (err) {
    if (pw) secret_password_free(pw);
    return core::fail(storeError(err));
  }
  if (!pw) return core::fail(core::Error(i18n::T("钥匙串里没有这条密码", "no such password in the keychain"), core::ErrorKind::NotFound));
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

core::Status Remove(const std::string& service, const std::string& account) {
  keepProcessOnBusLoss();
  GError* err = nullptr;
  CallLimit limit;
  gboolean removed = secret_password_clear_sync(schema(), limit.get(), &err, "service", service.c_str(), "username",
                                                account.c_str(), nullptr);
  if (err) return core::fail(storeError(err));
  if (!removed) return core::fail(core::Error(i18n::T("钥匙串里没有这条密码", "no such password in the keychain"), core::ErrorKind::NotFound));
  return {};
}

}  // namespace platform::credentials
