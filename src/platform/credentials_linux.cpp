// Secret Service through libsecret. Items carry the attributes "service" and
// "username", the form other keyring tools (secret-tool, python-keyring) read,
// and go to the default collection.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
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
std::atomic<std::chrono::milliseconds::rep> gCallLimitMs{10000};
std::chrono::milliseconds callLimit() { return std::chrono::milliseconds(gCallLimitMs.load()); }

// The caller's context (the application's, at the end of the run) ends it too.
class CallLimit {
 public:
  explicit CallLimit(const core::Ctx& ctx = nullptr, std::chrono::milliseconds limit = callLimit())
      : cancellable_(g_cancellable_new()), ctx_(ctx), limit_(limit), timer_([this, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {
    if (ctx_) {
      GCancellable* c = cancellable_;
      onDone_ = ctx_->onDone([c] { g_cancellable_cancel(c); });
    }
  }
  ~CallLimit() {
    if (ctx_) ctx_->removeOnDone(onDone_);
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  std::chrono::milliseconds limit() const { return limit_; }
  // The context's own error when it ended the call.
  std::optional<core::Error> ctxError() const { return ctx_ ? ctx_->err() : std::nullopt; }

 private:
  GCancellable* cancellable_;
  core::Ctx ctx_;
  std::chrono::milliseconds limit_;
  core::Context::Handle onDone_ = 0;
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

core::Error storeError(GError* err, const CallLimit& limit) {
  std::string msg = err && err->message ? err->message : "unknown error";
  bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (err) g_error_free(err);
  if (cancelled) {
    if (auto e = limit.ctxError()) return *e;
    return core::errorT("系统钥匙串 %d 秒内没有应答", "the system keychain did not answer within %d seconds",
                        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit.limit()).count()));
  }
  return core::errorT("系统钥匙串出错: %s", "system keychain error: %s", msg);
}

constexpr const char* kSecretService = "org.freedesktop.secrets";

// True when the bus's daemon answers yes to method(name) (NameHasOwner) or lists
// name in its answer (ListActivatableNames).
bool busKnows(GDBusConnection* bus, const char* method, GCancellable* c) {
  bool has = std::string_view(method) == "NameHasOwner";
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            method, has ? g_variant_new("(s)", kSecretService) : nullptr,
                                            has ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, c, nullptr);
  if (!r) return false;
  bool found = false;
  if (has) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    found = b;
  } else {
    GVariantIter* it = nullptr;
    const gchar* n = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &n))
      if (std::string_view(n) == kSecretService) found = true;
    g_variant_iter_free(it);
  }
  g_variant_unref(r);
  return found;
}

}  // namespace

void SetCallLimit(std::chrono::milliseconds limit) { gCallLimitMs = limit.count(); }

core::Status Available() {
  // Probed once per run (the session bus does not come or go under a running
  // program); the words are made at each call, in the language chosen by then.
  enum class Absent { No, Bus, Service };
  static std::once_flag once;
  static Absent absent = Absent::No;
  std::call_once(once, [] {
    CallLimit limit(nullptr, std::chrono::seconds(5));
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, limit.get(), &err);
    if (!bus) {
      if (err) g_error_free(err);
      absent = Absent::Bus;
      return;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (!busKnows(bus, "NameHasOwner", limit.get()) && !busKnows(bus, "ListActivatableNames", limit.get()))
      absent = Absent::Service;
    g_object_unref(bus);
  });
  switch (absent) {
    case Absent::No:
      return {};
    case Absent::Bus:
      return core::fail(core::errorT("本机没有系统钥匙串 (没有 D-Bus 会话总线), 密码不会被记住",
                                     "this computer has no system keychain (no D-Bus session bus); passwords are not "
                                     "remembered"));
    case Absent::Service:
      return core::fail(core::errorT("本机没有系统钥匙串 (会话总线上没有 Secret Service), 密码不会被记住",
                                     "this computer has no system keychain (no Secret Service on the session bus); "
                                     "passwords are not remembered"));
  }
  return {};
}

core::Status Save(const std::string& service, const std::string& account, const std::string& secret,
                  const core::Ctx& ctx) {
  if (secret.size() > kMaxSecretBytes)
    return core::fail(core::errorT("密码太长, 系统钥匙串最多存 %d 字节", "password too long; the system keychain holds at most %d bytes",
                                   kMaxSecretBytes));
  if (auto st = Available(); !st) return core::fail(st.error());
  keepProcessOnBusLoss();
  std::string label = "Password for '" + account + "' on '" + service + "'";
  GError* err = nullptr;
  CallLimit limit(ctx);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), limit.get(),
                                           &err, "service", service.c_str(), "username", account.c_str(), nullptr);
  if (!ok || err) return core::fail(storeError(err, limit));
  return {};
}

core::Result<std::string> Load(const std::string& service, const std::string& account, const core::Ctx& ctx) {
  if (auto st = Available(); !st) return core::fail(st.error());
  keepProcessOnBusLoss();
  GError* err = nullptr;
  CallLimit limit(ctx);
  gchar* pw = secret_password_lookup_sync(schema(), limit.get(), &err, "service", service.c_str(), "username",
                                          account.c_str(), nullptr);
  if (err) {
    if (pw) secret_password_free(pw);
    return core::fail(storeError(err, limit));
  }
  if (!pw) return core::fail(core::Error(i18n::T("钥匙串里没有这条密码", "no such password in the keychain"), core::ErrorKind::NotFound));
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

core::Status Remove(const std::string& service, const std::string& account, const core::Ctx& ctx) {
  if (auto st = Available(); !st) return core::fail(st.error());
  keepProcessOnBusLoss();
  GError* err = nullptr;
  CallLimit limit(ctx);
  gboolean removed = secret_password_clear_sync(schema(), limit.get(), &err, "service", service.c_str(), "username",
                                                account.c_str(), nullptr);
  if (err) return core::fail(storeError(err, limit));
  if (!removed) return core::fail(core::Error(i18n::T("钥匙串里没有这条密码", "no such password in the keychain"), core::ErrorKind::NotFound));
  return {};
}

}  // namespace platform::credentials
