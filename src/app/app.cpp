#include "app/app.h"

#include <ctime>
#include <filesystem>

#include "app/build_settings.h"
#include "app/sshsetup.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace app {

void to_json(nlohmann::ordered_json& j, const ReleaseInfo& r) {
  j = nlohmann::ordered_json{{"tag", r.Tag}, {"cnBase", r.CNBase}, {"androidTag", r.AndroidTag}, {"androidVer", r.AndroidVer}};
}

BuildSettings BuildSettings::compiled() {
  return {VEYRA_VERSION, VEYRA_BUILD_TIME, VEYRA_RELEASE_TAG, VEYRA_CN_MIRROR, VEYRA_ANDROID_TAG, VEYRA_ANDROID_VER};
}

namespace {
std::tm localNow() { return platform::localTime(std::time(nullptr)); }
std::string strftimeText(const std::tm& tm, const char* fmt) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}
}  // namespace

// One audit entry is one line whatever the message holds: line breaks from outside
// (a host typed with a line feed, a device's carriage returns) are written as
// visible escapes, so nobody can forge or split a line. The file is text: bytes
// that are not UTF-8 (an archive's names, a device's output) are repaired first.
std::string auditLine(std::string_view raw) {
  const std::string text = core::validUtf8(raw);
  std::string_view s = text;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    std::string_view rest = s.substr(i);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\v') out += "\\v";
    else if (c == '\f') out += "\\f";
    else if (rest.starts_with("\xc2\x85")) out += "\\u0085", ++i;                            // NEL
    else if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9"))        // LS, PS
      out += rest[2] == '\xa8' ? "\\u2028" : "\\u2029", i += 2;
    else out += c;
  }
  return out;
}
App::App(Shell& shell, Options opts) : shell_(shell), opts_(std::move(opts)) {}

App::~App() {
  joinSavers();
  stopWatching();
  // The connection goes first, while everything it may log to is still there.
  closeClientLocked();
  std::lock_guard lk(logMu_);
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

core::Ctx App::context() const {
  // ctx_ is written once by startup, before the page can call anything.
  return ctx_ ? ctx_ : core::Context::background();
}

void App::startup(core::Ctx ctx) {
  ctx_ = std::move(ctx);
  base_ = opts_.baseDir;
  if (base_.empty()) base_ = platform::configDir();
  if (base_.empty()) base_ = platform::tempDir();

  logDir_ = (fs::path(base_) / "veyra-assistant" / "logs").string();
  std::error_code ec;
  fs::create_directories(logDir_, ec);  // a failure only means lines reach the page alone
  if (!ec) fs::permissions(logDir_, fs::perms(0755), fs::perm_options::replace, ec);

  logPath_ = (fs::path(logDir_) / (strftimeText(localNow(), "%Y%m%d-%H%M%S") + ".log")).string();
  int fd = platform::openFile(logPath_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  {
    std::lock_guard lk(logMu_);
    logFd_ = fd;
  }
  // The page learns the start in its own language: the line goes to the audit
  // log now and to the page when the page has set the language.
  const std::string stamp = strftimeText(localNow(), "%H:%M:%S");
  writeLine(stamp, startLine(), false);
  {
    std::lock_guard lk(logMu_);
    startStamp_ = stamp;
  }
  appKey_ = setupRemoteShell(base_, shell_, logger());
}

void App::shutdown() {
  // The application context has ended: a save still under way gives up at once,
  // and the connection watcher stops.
  stopWatching();
  joinSavers();
  // The window cancels the application context first, so whoever holds mu_ lets go
  // within moments; a stuck holder must not keep the window from closing.
  std::unique_lock lk0(mu_, std::defer_lock);
  if (lk0.try_lock_for(std::chrono::seconds(2))) closeClientLocked();
  teardownRemoteShell(base_);
  std::lock_guard lk(logMu_);
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

std::string App::startLine() const {
  return i18n::T("Veyra助手启动; 审计日志目录 ", "Veyra Assistant started; audit log directory ") + logDir_;
}

void App::log(std::string_view text) { writeLine(strftimeText(localNow(), "%H:%M:%S"), text, true); }

void App::auditOnly(std::string_view text) { writeLine(strftimeText(localNow(), "%H:%M:%S"), text, false); }

void App::writeLine(const std::string& stamp, std::string_view text, bool toPage) {
  const std::string message = auditLine(text);
  std::string fileLine;
  fileLine.reserve(stamp.size() + message.size() + 2);
  fileLine.append(stamp).append(" ").append(message).append("\n");
  std::lock_guard lk(logMu_);
  if (logFd_ >= 0) {
    // One write per line so concurrent writers never interleave inside a line.
    const char* p = fileLine.data();
    size_t left = fileLine.size();
    while (left > 0) {
      ssize_t n = ::write(logFd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (ctx_ && toPage) shell_.emit("log", stamp + "  " + message);
}

Logger App::logger() {
  return [this](std::string_view line) { log(line); };
}

std::string App::Version() const {
  const auto& b = opts_.build;
  return b.buildTime.empty() ? b.version : b.version + " (" + b.buildTime + ")";
}

ReleaseInfo App::Release() const {
  const auto& b = opts_.build;
  return {b.releaseTag, b.cnMirror, b.androidTag, b.androidVer};
}

void App::SetLanguage(std::string_view lang) {
  i18n::Set(lang);
  std::string stamp;
  {
    std::lock_guard lk(logMu_);
    stamp.swap(startStamp_);
  }
  // The start line, held back for the page, with the time it was written.
  if (!stamp.empty() && ctx_) shell_.emit("log", stamp + "  " + auditLine(startLine()));
}

std::string App::LogDir() const { return logDir_; }

core::Status App::OpenLogDir() {
  auto st = shell_.openFolder(logDir_);
  if (st) return {};
  log(i18n::T("打开日志目录失败: ", "Failed to open the log directory: ") + st.error().text());
  return core::fail(core::errorT("打不开日志目录, 请手动前往 %s", "cannot open the log directory; go to %s manually", logDir_));
}

void App::noteChosen(FileUse use, const std::vector<std::string>& paths) {
  std::lock_guard lk(chosenMu_);
  auto& set = use == FileUse::apk ? chosenApks_ : chosenBundles_;
  set.insert(paths.begin(), paths.end());
}

core::Status App::chosenByUser(FileUse use, const std::vector<std::string>& paths) const {
  std::lock_guard lk(chosenMu_);
  const auto& set = use == FileUse::apk ? chosenApks_ : chosenBundles_;
  for (const auto& p : paths)
    if (!set.contains(p))
      return core::fail(core::errorT("已拒绝 %s: 只能使用本次在文件对话框中选择的文件",
                                     "refused %s: only files chosen in this run's file dialog can be used", p));
  return {};
}

}  // namespace app
