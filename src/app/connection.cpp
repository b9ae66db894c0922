// The one connection to the tablet: open, re-read, drop, and the liveness check
// with its automatic reconnect after a reboot. Remembered passwords live in the
// system credential store.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "platform/credentials.h"
#include "probe/probe.h"
#include "sshx/client.h"

namespace app {
namespace {

namespace creds = platform::credentials;
using i18n::T;

constexpr const char* kService = "veyra-assistant";
// Read for passwords remembered by older versions; never written or deleted.
constexpr const char* kLegacyService = "tovik-assistant";
constexpr const char* kDefaultHost = "10.11.99.1";
constexpr auto kLangpackQuery = std::chrono::seconds(15);

std::string trimBlank(std::string_view s) { return std::string(core::trimSpace(s)); }

// An address with a blank or control character inside cannot name a tablet, and
// would otherwise split the audit log's lines that quote it.
bool plausibleAddress(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

void App::closeClientLocked() {
  if (!client_) return;
  (void)client_->Close();  // nothing to do about a connection that fails to close
  client_.reset();
}

core::Result<probe::Info> App::Connect(const std::string& hostText, const std::string& password, bool remember) {
  std::string host = trimBlank(hostText);
  if (!plausibleAddress(host)) {
    auto err = core::errorT("设备地址含有空白或控制字符", "the device address contains blanks or control characters");
    log(T("连接失败: ", "Connection failed: ") + err.text());
    return core::fail(err);
  }
  std::string addr = host.empty() ? kDefaultHost : host;
  // The old connection goes under the lock; the dial (and any host-key question
  // it asks) runs without it, so Cancel, Disconnect and a second Connect answer
  // at once. A newer Connect or a Disconnect ends this dial and has the last word.
  auto [ctx, cancel] = core::Context::withCancel(context());
  core::CancelOnExit endCtx{cancel};
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    closeClientLocked();
    host_.clear();
    pass_.clear();
    if (connectCancel_) connectCancel_();
    connectCancel_ = cancel;
    cancel_ = cancel;
    gen = ++connGen_;
  }
  auto dialled = sshx::Client::Dial(ctx, addr, password, logger(), {opts_.timings.connectDial});
  std::unique_lock lk(mu_);
  if (gen != connGen_) {
    if (dialled) (void)(*dialled)->Close();
    if (client_ && info_) return *info_;
    return core::fail(core::errorT("未连接设备", "no device connected"));
  }
  connectCancel_ = nullptr;
  // After the dial's answer: a password the tablet refused never replaces the one
  // remembered, one it could not try (tablet unreachable) is kept all the same.
  if (!dialled) {
    log(T("连接失败: ", "Connection failed: ") + dialled.error().text());
    if (remember && !dialled.error().is(core::ErrorKind::BadPassword)) rememberPassword(host, password);
    return core::fail(dialled.error());
  }
  if (remember) rememberPassword(host, password);
  closeClientLocked();  // a reconnect of the old connection that finished meanwhile
  client_ = *dialled;
  host_ = addr;
  pass_ = password;

  auto info = probeLocked(lk, ctx);
  // Android mode's SSH server has the same authorized_keys only through us, so
  // the key goes in while the stock system (and its password) still works.
  if (info && appKey_ && !info->InAndroidMode) {
    auto [kctx, kcancel] = core::Context::withTimeout(ctx, opts_.timings.keyInstall);
    auto st = client_->InstallAuthorizedKey(kctx, appKey_->Public());
    kcancel();
    // Only the Paper Pro Move has an Android mode to mention.
    if (!st && info->ModelKey == "rmppm")
      log(T("安装助手公钥失败 (Android 模式下可能连不上): ",
            "Failed to install the assistant public key (Android mode may not connect): ") +
          st.error().text());
    else if (!st)
      log(T("安装助手公钥失败: ", "Failed to install the assistant public key: ") + st.error().text());
  }
  return info;
}

core::Result<probe::Info> App::Probe() {
  // The page's Cancel also ends a reconnect that this probe started; whatever
  // Cancel stopped before (a task under way) it still stops meanwhile.
  struct Chain {
    const void* owner;
    core::CancelFn before, mine;
    void operator()() const {
      if (before) before();
      mine();
    }
  };
  auto [ctx, cancel] = core::Context::withCancel(context());
  std::unique_lock lk(mu_);
  const int mark = 0;
  cancel_ = Chain{&mark, cancel_, cancel};
  struct Restore {
    App& app;
    std::unique_lock<std::timed_mutex>& lk;
    const void* owner;
    core::CancelFn cancel;
    ~Restore() {
      cancel();
      if (!lk.owns_lock()) lk.lock();
      // Hands Cancel back unless someone else took it over meanwhile.
      if (auto* c = app.cancel_.target<Chain>(); c && c->owner == owner) app.cancel_ = c->before;
    }
  } restore{*this, lk, &mark, cancel};
  return probeLocked(lk, ctx);
}

void App::Disconnect() {
  std::lock_guard lk(mu_);
  // A Connect still dialling would otherwise connect after this.
  ++connGen_;
  if (connectCancel_) connectCancel_();
  connectCancel_ = nullptr;
  // An automatic reconnect under way (no client yet) stops at its next turn.
  host_.clear();
  pass_.clear();
  if (!client_) return;
  closeClientLocked();
  info_.reset();
  log(T("已断开", "Disconnected"));
}

core::Result<std::shared_ptr<sshx::Client>> App::aliveClient(const core::Ctx& ctx) {
  std::unique_lock lk(mu_);
  if (auto st = ensureAlive(&lk, ctx); !st) return core::fail(st.error());
  if (!client_) return core::fail(core::errorT("未连接设备", "no device connected"));
  return client_;
}

std::pair<core::Ctx, core::CancelFn> App::cancellableContext() {
  auto [ctx, cancel] = core::Context::withCancel(context());
  std::lock_guard lk(mu_);
  cancel_ = cancel;
  return {ctx, cancel};
}


core::Status App::ensureAlive(std::unique_lock<std::timed_mutex>* lk, const core::Ctx& ctx) {
  if (!client_) return core::fail(core::errorT("未连接设备", "no device connected"));
  // With the caller's lock at hand, nothing here talks to the tablet under it:
  // Cancel, Probe and Disconnect stay free meanwhile.
  auto unlocked = [lk](auto&& fn) {
    if (lk) lk->unlock();
    auto r = fn();
    if (lk) lk->lock();
    return r;
  };
  auto checked = client_;
  bool alive = unlocked([&] {
    auto [actx, cancel] = core::Context::withTimeout(ctx, opts_.timings.aliveCheck);
    auto [res, st] = checked->Run(actx, "true");
    cancel();
    return static_cast<bool>(st);  // the channel works; the exit status does not matter
  });
  if (alive && client_ == checked) return {};
  // The program is closing or the task was cancelled: that is no lost connection.
  if (auto err = ctx->err()) return core::fail(*err);
  if (client_ != checked) {
    // Another operation connected or disconnected meanwhile; its outcome stands.
    if (client_) return {};
    return core::fail(core::errorT("未连接设备", "no device connected"));
  }
  // Tells the page what the connection is doing, so it never shows a tablet as
  // connected while it is being re-dialled or is gone for good.
  auto conn = [this](const char* state) {
    shell_.emit("conn", nlohmann::ordered_json{{"state", state}, {"host", host_}});
  };
  if (host_.empty()) {
    conn("lost");
    return core::fail(core::errorT("连接已断开, 请重新连接", "connection lost; connect again"));
  }

  log(T("连接已断开 (设备可能重启过), 自动重连 ", "Connection lost (the device may have rebooted); reconnecting to ") +
      host_ + " ...");
  closeClientLocked();
  conn("reconnecting");
  const std::string host = host_, pass = pass_;
  core::Error last;
  for (int attempt = 0; attempt < opts_.timings.reconnectAttempts; ++attempt) {
    auto dialled = unlocked(
        [&] { return sshx::Client::Dial(ctx, host, pass, logger(), {opts_.timings.reconnectDial}); });
    if (dialled) {
      if (client_ || host_ != host) {
        // Connect or Disconnect ran while we dialled: theirs is the newer word.
        (void)(*dialled)->Close();
        if (client_) return {};
        return core::fail(core::errorT("未连接设备", "no device connected"));
      }
      client_ = *dialled;
      conn("connected");
      return {};
    }
    last = dialled.error();
    // A cancelled reconnect leaves no connection: the page must not keep waiting.
    if (auto err = ctx->err()) {
      conn("lost");
      return core::fail(*err);
    }
    // Connect or Disconnect ran while we dialled: no point dialling on.
    if (client_) return {};
    if (host_ != host) return core::fail(core::errorT("未连接设备", "no device connected"));
    // The user refused the device's new host key: asking again six times would
    // only repeat the question.
    if (last.is(core::ErrorKind::HostKeyRejected)) break;
    if (unlocked([&] { return ctx->waitFor(opts_.timings.reconnectWait); })) {
      conn("lost");
      return core::fail(*ctx->err());
    }
  }
  conn("lost");
  return core::fail(core::errorT("自动重连失败: %w", "automatic reconnect failed: %w", last));
}

core::Result<probe::Info> App::probeLocked(std::unique_lock<std::timed_mutex>& lk, const core::Ctx& ctx) {
  auto failed = [this](const core::Error& e) {
    log(T("探测失败: ", "Probe failed: ") + e.text());
    return core::fail(e);
  };
  if (auto st = ensureAlive(&lk, ctx); !st) return failed(st.error());

  probe::Info info;
  auto [pctx, cancel] = core::Context::withTimeout(ctx, opts_.timings.probe);
  auto st = probe::Run(pctx, *client_, info);
  cancel();
  if (!st) return failed(st.error());
  if (info.TovikInstalled) info.LangpackLatest = langpackLatest();
  info_ = std::make_shared<const probe::Info>(info);

  log(core::format(T("设备: %s / %s / 固件 %s / 槽 %s / 模式 %s / rootfs 剩 %dMB / home 剩 %dMB",
                     "Device: %s / %s / firmware %s / slot %s / mode %s / rootfs free %dMB / home free %dMB"),
                   info.Model, info.Arch, info.FWVersion, info.ActiveSlot,
                   info.InAndroidMode ? "Android" : "reMarkable", info.RootFreeMB, info.HomeFreeMB));
  return info;
}

void App::watchConnection() {
  if (watcher_.joinable()) return;
  // Its own context under the application's, so that shutdown can stop it
  // before the window ends the application context.
  auto [ctx, stop] = core::Context::withCancel(context());
  watchStop_ = stop;
  watcher_ = std::thread([this, ctx] { watchLoop(ctx); });
}

void App::stopWatching() {
  if (watchStop_) watchStop_();
  if (watcher_.joinable()) watcher_.join();
}

void App::watchLoop(const core::Ctx& ctx) {
  core::Clock::time_point lostSince{};
  while (!ctx->waitFor(opts_.timings.idleCheck)) watchOnce(ctx, lostSince);
}

void App::watchOnce(const core::Ctx& ctx, core::Clock::time_point& lostSince) {
  if (taskRunning()) return;  // a task checks the connection itself
  std::shared_ptr<sshx::Client> checked;
  std::string host, pass;
  std::uint64_t gen;
  {
    // Connect, Probe and the rest hold the lock while they work on the
    // connection: they see its state themselves.
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return;
    checked = client_;
    host = host_;
    pass = pass_;
    gen = connGen_;
  }
  auto emitConnected = [this](const probe::Info& info) {
    shell_.emit("conn", nlohmann::ordered_json{{"state", "connected"}, {"host", host_}, {"info", info}});
  };
  if (checked) {
    lostSince = {};
    auto [actx, cancel] = core::Context::withTimeout(ctx, opts_.timings.aliveCheck);
    bool alive = static_cast<bool>(checked->Run(actx, "true").second);
    cancel();
    if (alive || ctx->err() || taskRunning()) return;
    // The tablet stopped answering while idle: re-dial now as a task would, with
    // the page's Cancel able to end it, and read the tablet afresh, since it may
    // have come back in the other system.
    auto [rctx, rcancel] = core::Context::withCancel(ctx);
    core::CancelOnExit endCtx{rcancel};
    std::unique_lock lk(mu_);
    if (client_ != checked || taskRunning()) return;
    cancel_ = rcancel;
    auto info = probeLocked(lk, rctx);
    if (info && client_) emitConnected(*info);
    if (!client_ && !host_.empty()) lostSince = core::Clock::now();
    return;
  }
  // Lost for good after the reconnect's attempts: the tablet is still waited for
  // a while (a reboot into Android takes minutes), quietly, one dial per look.
  if (host.empty() || lostSince == core::Clock::time_point{}) return;
  if (core::Clock::now() - lostSince > opts_.timings.lostWait) {
    lostSince = {};
    return;
  }
  auto dialled = sshx::Client::Dial(ctx, host, pass, [](std::string_view) {}, {opts_.timings.reconnectDial});
  if (!dialled) return;
  std::unique_lock lk(mu_);
  if (client_ || gen != connGen_ || host_ != host) {
    // Connect or Disconnect ran meanwhile: theirs is the word that stands.
    (void)(*dialled)->Close();
    if (client_) lostSince = {};
    return;
  }
  lostSince = {};
  client_ = *dialled;
  log(T("设备已回来, 重新连接到 ", "The device is back; connected again to ") + host);
  auto info = probeLocked(lk, ctx);
  if (info && client_) emitConnected(*info);
}

std::string App::langpackLatest() {
  if (!client_) return {};
  auto [ctx, cancel] = core::Context::withTimeout(context(), kLangpackQuery);
  auto [res, st] = client_->Run(ctx, "wget -qO- --timeout=8 'http://127.0.0.1:8080/veyra/store' 2>/dev/null");
  cancel();
  if (!st) return {};
  return langpackInStore(res.Stdout);
}

// A backend that is missing or answers something else simply offers nothing.
std::string langpackInStore(std::string_view answer) {
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object() || !j.contains("apps") || !j["apps"].is_array()) return {};
  for (const auto& a : j["apps"]) {
    if (!a.is_object() || !a.contains("id") || a["id"] != "langpack") continue;
    return a.contains("version") && a["version"].is_string() ? a["version"].get<std::string>() : std::string();
  }
  return {};
}

void App::rememberPassword(const std::string& host, const std::string& password) {
  if (password.empty()) return;
  // A keychain that is slow to answer (or never does) must not hold up the
  // connection: the password is saved beside it, within the keychain's own limit.
  std::lock_guard lk(saversMu_);
  if (closing_) return;
  savers_.emplace_back([this, host, password] { savePassword(host, password); });
}

void App::joinSavers() {
  std::vector<std::thread> savers;
  {
    std::lock_guard lk(saversMu_);
    closing_ = true;
    savers.swap(savers_);
  }
  for (auto& t : savers)
    if (t.joinable()) t.join();
}

std::string App::KeychainStatus() {
  auto st = creds::Available();
  return st ? std::string() : st.error().text();
}

void App::savePassword(const std::string& host, const std::string& password) {
  auto st = creds::Available();
  if (st) st = creds::Save(kService, host, password, context());
  if (st) {
    log(T("密码已保存到系统钥匙串 (", "Password saved to the system keychain (") + host + ")");
  } else if (!creds::Available()) {
    // A missing keychain stays missing for the run: said once, not at every connect.
    if (!keychainAbsentLogged_.exchange(true)) log(st.error().text());
  } else {
    log(T("保存密码到系统钥匙串失败: ", "Failed to save the password to the system keychain: ") + st.error().text());
  }
}

namespace {

// A proxy text split into the proxy without its "user:password@" and that part.
struct ProxyParts {
  std::string bare, userinfo;
};
ProxyParts splitProxy(std::string_view text) {
  std::string t = trimBlank(text);
  size_t start = t.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = t.find('/', start);
  if (end == std::string::npos) end = t.size();
  size_t at = t.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return {t, {}};
  return {t.substr(0, start) + t.substr(at + 1), t.substr(start, at - start)};
}

std::string proxyAccount(const std::string& bare) { return "proxy " + bare; }

}  // namespace

std::string App::SaveProxy(const std::string& proxy) {
  auto [bare, userinfo] = splitProxy(proxy);
  if (bare.empty()) return bare;
  const std::string account = proxyAccount(bare);
  {
    std::lock_guard lk(proxyMu_);
    if (userinfo.empty()) proxyAuth_.erase(bare);
    else proxyAuth_[bare] = userinfo;
  }
  if (userinfo.empty()) {
    // Credentials given up for this proxy go from the keychain too.
    (void)creds::Remove(kService, account, context());
    return bare;
  }
  auto st = creds::Save(kService, account, userinfo, context());
  if (st)
    log(T("代理的用户名和密码已存进系统钥匙串 (", "The proxy's user name and password are in the system keychain (") +
        bare + ")");
  else
    log(T("代理的用户名和密码无法存进系统钥匙串, 只在本次运行中使用: ",
          "The proxy's user name and password could not be stored in the system keychain; they are used for this run "
          "only: ") +
        st.error().text());
  return bare;
}

std::string App::LoadProxy(const std::string& proxy) {
  auto [bare, userinfo] = splitProxy(proxy);
  if (bare.empty() || !userinfo.empty()) return trimBlank(proxy);
  std::string auth;
  {
    std::lock_guard lk(proxyMu_);
    if (auto it = proxyAuth_.find(bare); it != proxyAuth_.end()) auth = it->second;
  }
  if (auth.empty()) {
    auto stored = creds::Load(kService, proxyAccount(bare), context());
    if (!stored) return bare;
    auth = *stored;
    std::lock_guard lk(proxyMu_);
    proxyAuth_[bare] = auth;
  }
  size_t start = bare.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return bare.substr(0, start) + auth + "@" + bare.substr(start);
}

std::string App::LoadPassword(const std::string& host) {
  std::string account = trimBlank(host);
  for (const char* service : {kService, kLegacyService})
    if (auto pw = creds::Load(service, account, context())) return *pw;
  return {};
}

void App::ForgetPassword(const std::string& host) {
  // Only our own entry: one remembered by an older version stays readable.
  // The log says what really happened to it.
  auto st = creds::Remove(kService, trimBlank(host), context());
  if (st)
    log(T("已从系统钥匙串删除 ", "Removed the password for ") + host + T(" 的密码", " from the system keychain"));
  else if (st.error().is(core::ErrorKind::NotFound))
    log(T("系统钥匙串里没有 ", "The system keychain holds no password for ") + host + T(" 的密码", ""));
  else if (!creds::Available())
    log(creds::Available().error().text());
  else
    log(T("从系统钥匙串删除密码失败: ", "Failed to remove the password from the system keychain: ") + st.error().text());
}

}  // namespace app
