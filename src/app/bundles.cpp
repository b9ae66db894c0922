// Bundles in App: choosing or downloading one, opening it as the current bundle,
// and the newest-version query.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/app.h"
#include "core/patterns.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "netx/netx.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// Limit on each newest-version request as a whole, handed to the client as its total.
constexpr auto kVersionCheckLimit = std::chrono::seconds(8);
// At most this many bytes of a version answer are kept, so a large body is cut off instead of
// being read through.
constexpr size_t kVersionBytes = 64;

std::string trim(std::string_view s) { return std::string(core::trimSpace(s)); }

// Each search restarts after the inserted text, so a replacement containing from is not replaced
// again: "aa" with "a"→"aa" becomes "aaaa" and stops. An empty from returns at once, since it
// would match everywhere.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Builds "what path: reason" from an errno-style code, with the C library's text for err.
core::Error sysError(std::string_view what, const fs::path& p, int err) {
  return core::errorf("%s %s: %s", what, platform::u8string(p), std::strerror(err));
}

// The cache file's name: the URL's last path element, query cut off. Names that
// would lead out of the cache folder are refused.
core::Result<std::string> fileNameOf(const std::string& url) {
  std::string_view u(url);
  u = u.substr(0, u.find('?'));
  std::string name(u.substr(u.rfind('/') + 1));
  // No forward slash can remain after the rfind, so only an empty name (URL ending in '/'), ".",
  // ".." and backslashes need refusing.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
    return core::fail(core::errorT("无法从 %s 得到文件名", "cannot take a file name from %s", url));
  return name;
}

// Loops over short writes and retries on EINTR; any other error or a zero-byte write returns
// false, and the caller builds its message from errno.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The system a component installs, as the cards name it.
std::string componentName(std::string_view component) {
  // Unknown components pass through unchanged, so the mismatch message still names them.
  if (component == "veyra") return "Veyra";
  if (component == "android-rmppm") return "Android";
  return std::string(component);
}

}  // namespace

// Uses the first non-empty folder among the configured cache folder, the platform cache folder and
// the temp folder, always with the "veyra-assistant" subfolder added.
std::string App::downloadDir() const {
  std::string base = opts_.cacheDir;
  if (base.empty()) base = platform::cacheDir();
  if (base.empty()) base = platform::tempDir();
  return platform::u8string(platform::u8path(base) / "veyra-assistant");
}

// Returns null when no bundle is open for that component; the returned shared_ptr keeps that
// bundle alive for the caller even if it is replaced meanwhile.
std::shared_ptr<bundle::Bundle> App::bundleOf(std::string_view component) const {
  auto it = bundles_.find(component);
  return it == bundles_.end() ? nullptr : it->second;
}

// Page entry point: opens without any proofs gathered during a download.
core::Result<bundle::BundleInfo> App::OpenBundle(const std::string& path, std::string_view want) {
  return openBundle(path, want, nullptr);
}

core::Result<bundle::BundleInfo> App::openBundle(const std::string& path, std::string_view want,
                                                 const bundle::Proofs* streamed) {
  // mu_ is held for the whole open, so bundles_ only changes under the lock.
  std::lock_guard lk(mu_);
  log(i18n::T("校验安装包 ", "Verifying bundle ") + path);
  // A bundle that fails to open changes nothing: each card keeps the bundle it shows.
  auto b = bundle::Bundle::Open(path, true, streamed);
  if (!b) {
    log(i18n::T("安装包无效: ", "Invalid bundle: ") + b.error().text());
    return core::fail(b.error());
  }
  const std::string& component = (*b)->manifest().component;
  // An empty want accepts any component; the download path passes one, as any component may arrive
  // there.
  if (!want.empty() && component != want) {
    auto err = core::errorT("这是 %s 的安装包, 不是 %s 的", "this is a bundle for %s, not for %s",
                            componentName(component), componentName(want));
    log("✗ " + err.text());
    return core::fail(err);
  }
  // Replacing a bundle closes its archive now, or when a task still reading it
  // lets go of its copy.
  bundles_[component] = *b;
  bundle::BundleInfo info = (*b)->info();
  log(core::format(i18n::T("安装包 OK: %s 版本 %s, %d 个文件", "Bundle OK: %s version %s, %d files"), info.component,
                   info.version, info.files));
  return info;
}

core::Result<std::optional<bundle::BundleInfo>> App::ChooseBundle(std::string_view want) {
  std::string title = i18n::T("选择安装包", "Choose a bundle") + " (veyra-bundle-*.zip / android-rmppm-bundle-*.zip)";
  auto path = shell_.openFile(title, {{i18n::T("安装包 (*.zip)", "Bundle (*.zip)"), {"*.zip"}}});
  if (!path) return core::fail(path.error());
  // A dismissed dialog gives an empty path and returns an empty optional, not an error.
  if (path->empty()) return std::optional<bundle::BundleInfo>();
  // The path is recorded as user-chosen before it is opened, so it stays recorded even when the
  // bundle turns out invalid.
  noteChosen(FileUse::bundle, {*path});
  auto info = OpenBundle(*path, want);
  if (!info) return core::fail(info.error());
  return std::optional<bundle::BundleInfo>(*info);
}

// Tries the URLs in order and returns the first bundle that opens; a cancellation returns at once
// without trying the rest. Earlier failures are only logged, and the last one is returned with its
// URLs scrubbed: with three URLs failing, two are logged and the third's error is returned.
core::Result<bundle::BundleInfo> App::DownloadBundle(const std::vector<std::string>& urls, const std::string& proxy) {
  if (urls.empty()) return core::fail(core::errorT("没有可用的下载地址", "no download URL available"));
  core::Error last;
  for (size_t i = 0; i < urls.size(); ++i) {
    auto r = downloadAttempt(urls[i], proxy);
    if (r) return r;
    if (r.error().is(core::ErrorKind::Canceled)) return r;
    last = r.error();
    if (i + 1 < urls.size()) {
      log("✗ " + scrubDownloadError(last.text(), urls));
      log(i18n::T("换下一个地址再试…", "Trying the next source…"));
    }
  }
  return core::fail(core::Error(scrubDownloadError(last.text(), urls)));
}

core::Result<bundle::BundleInfo> App::downloadAttempt(const std::string& url, const std::string& proxy) {
  fs::path dir = platform::u8path(downloadDir());
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the file steps below
  // The mode is set to 0755, replacing the folder's old mode, only when creating it reported no
  // error; a failure here is ignored as well.
  if (!ec) fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  auto name = fileNameOf(url);
  if (!name) return core::fail(name.error());

  std::string shownProxy = netx::maskProxy(proxy);
  if (shownProxy.empty())
    log(i18n::T("下载 ", "Downloading ") + *name + i18n::T(" (直连)", " (direct)"));
  else
    log(i18n::T("下载 ", "Downloading ") + *name + i18n::T(" (经代理 ", " (via proxy ") + shownProxy + ")");

  // A proxy text the client cannot use fails here, after the file name was checked and logged.
  auto client = netx::Client::make(proxy, {.caFile = opts_.caFile});
  if (!client) return core::fail(core::errorT("代理地址无效: %w", "invalid proxy address: %w", client.error()));

  // This attempt's cancel becomes the page's Cancel, and CancelOnExit calls it when the attempt
  // returns, ending the context either way.
  auto [ctx, cancel] = cancellableContext();
  core::CancelOnExit endCtx{cancel};

  // Bytes go to name.part and reach the final name only after the whole body arrived and the file
  // closed, so an interrupted download leaves nothing under the bundle's name.
  const fs::path part = dir / platform::u8path(*name + ".part");
  const fs::path final = dir / platform::u8path(*name);
  int fd = -1;
  std::optional<core::Error> statusError;
  std::unique_ptr<ProgressWriter> progress;
  // Each member is proved as its bytes arrive, so the last byte is the last wait.
  std::optional<bundle::StreamProver> prover;
  // Runs before any body: a non-200 status is stored so the caller can report it instead of the
  // client's error, and only a 200 opens the .part file (truncating any leftover) and starts the
  // progress meter and the prover.
  auto onHead = [&](const netx::Head& h) -> core::Status {
    if (h.status != 200) {
      statusError = core::errorT("下载失败: HTTP %d (%s)", "download failed: HTTP %d (%s)", h.status, url);
      return core::fail(*statusError);
    }
    fd = platform::openFile(platform::u8string(part), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return core::fail(sysError("open", part, errno));
    progress = progressMeter(h.length, "download");
    prover.emplace();
    return {};
  };
  // Each chunk is written, fed to the prover and counted, in that order; a failed write stops the
  // transfer with the write's errno.
  auto onBody = [&](std::string_view chunk) -> core::Result<bool> {
    if (!writeAll(fd, chunk)) return core::fail(sysError("write", part, errno));
    prover->feed(chunk);
    progress->Write(chunk.size());
    return true;
  };
  auto got = client->get(ctx, url, onHead, onBody);
  // Checked first, because the client's error for a refused head would otherwise hide the HTTP
  // status.
  if (statusError) return core::fail(*statusError);
  // fd still below zero means no file was opened: the request failed before a usable head, or
  // opening the part file failed.
  if (fd < 0) {
    if (got) return core::fail(core::Error("no response"));  // not reached: a response always has a head
    // The hint to set a proxy only where none is set.
    if (proxy.empty() && url.find("github.com") != std::string::npos)
      return core::fail(core::errorT("下载失败: %w (GitHub 直连在国内常超时, 可在上方填代理地址)",
                                     "download failed: %w (you can set a proxy in Settings)", got.error()));
    return core::fail(core::errorT("下载失败: %w", "download failed: %w", got.error()));
  }
  // A failed close turns a good transfer into a failure; an error the transfer already had is kept
  // instead.
  if (::close(fd) != 0 && got) got = core::fail(sysError("close", part, errno));
  // A failed or cancelled transfer removes the partial file.
  if (!got) {
    fs::remove(part, ec);
    return core::fail(core::errorT("下载中断: %w", "download interrupted: %w", got.error()));
  }
  {
    // The new file replaces the bundle now open (when it has the same name), and
    // Windows cannot replace a file that is open: give it up first, as opening
    // the new one would.
    std::lock_guard lk(mu_);
    // An error from equivalent, such as the final file not existing yet, is kept in same and
    // counts as not equivalent, so a first download closes nothing.
    std::error_code same;
    for (auto& [component, b] : bundles_)
      if (b && fs::equivalent(platform::u8path(b->Path()), final, same)) b.reset();
  }
  // The proofs come from the bytes as they were streamed and are handed to openBundle with the
  // file they describe.
  bundle::Proofs proofs = prover->finish();
  // replaceFile returns zero on success; any other code removes the part file and is reported as a
  // rename error.
  if (int err = platform::replaceFile(platform::u8string(part), platform::u8string(final)); err != 0) {
    fs::remove(part, ec);
    return core::fail(sysError("rename", part, err));
  }
  // No component is wanted here, so the bundle is stored under whatever component its manifest
  // names.
  return openBundle(platform::u8string(final), {}, &proofs);
}

// Tries each URL in turn and returns the first trimmed body that fully matches the release-tag
// pattern. A bad proxy, a network error, a non-200 answer or other text only moves on to the next
// URL, and an empty string means no version is known.
std::string App::LatestVersion(const std::vector<std::string>& urls, const std::string& proxy) {
  auto client = netx::Client::make(proxy, {.caFile = opts_.caFile, .total = kVersionCheckLimit});
  if (!client) return "";
  for (const auto& url : urls) {
    std::string body;
    auto onBody = [&](std::string_view chunk) -> core::Result<bool> {
      // Keeps at most kVersionBytes in total; returning false once full ends the read early. With
      // 60 bytes held, 4 bytes of the next chunk are kept, the size reaches 64 and false stops the
      // body.
      body.append(chunk.substr(0, kVersionBytes - body.size()));
      return body.size() < kVersionBytes;
    };
    // No head callback is passed; the status is read from the result afterwards.
    auto head = client->get(context(), url, {}, onBody);
    if (!head || head->status != 200) continue;
    std::string tag = trim(body);
    if (RE2::FullMatch(tag, core::patterns::releaseTag())) return tag;
  }
  return "";
}

std::string App::DetectProxy() { return netx::DetectProxy(); }

// Each URL found in the text is replaced by its last path element, or by the word for "server"
// when there is no usable file name. Then every remaining mention of each given URL's host, with
// or without its port, also becomes "server", so error text shows no addresses.
std::string App::scrubDownloadError(std::string_view text, const std::vector<std::string>& urls) {
  const std::string server = i18n::T("服务器", "server");
  std::string out;
  const RE2& re = core::patterns::urlInText();
  re2::StringPiece m;
  size_t pos = 0;
  // Each search starts at pos, so the text between matches is copied unchanged.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    // The offset is valid because the match points into text itself.
    size_t at = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, at - pos));
    std::string replacement = server;
    if (auto u = netx::parseURL(std::string(m.data(), m.size()))) {
      const std::string& p = u->path;
      std::string last = p.substr(p.rfind('/') + 1);
      // Only a real file name replaces the URL; an empty path, a trailing slash or "." keeps the
      // word "server".
      if (!p.empty() && p.back() != '/' && !last.empty() && last != "." && last != "/") replacement = last;
    }
    out += replacement;
    pos = at + m.size();
  }
  // The tail after the last match is kept as it is.
  if (pos < text.size()) out.append(text.substr(pos));
  for (const auto& url : urls) {
    auto u = netx::parseURL(url);
    if (!u) continue;
    std::string bare = u->host;
    // The brackets come off an IPv6 literal, so the bare address is replaced wherever it appears,
    // in brackets or not.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    // host:port is replaced before the bare host, since replacing the host first would leave
    // "server:port" where this pattern no longer matches.
    if (!u->port.empty()) replaceAll(out, u->host + ":" + u->port, server);
    replaceAll(out, bare, server);
  }
  return out;
}

}  // namespace app
