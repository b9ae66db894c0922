#pragma once
// The application object: the whole state of the process and every operation the
// page may call. One mutex, mu_, guards the connection, the device record, the
// opened bundle and the cancel function; long work runs without it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "bundle/bundle.h"
#include "core/context.h"
#include "core/error.h"
#include "core/progress.h"
#include "deploy/deploy.h"
#include "probe/probe.h"

namespace sshx {
class Client;
struct AppKey;
}  // namespace sshx
namespace bundle {
class Bundle;
}

namespace app {

// The audit log's form of a message: always one line of UTF-8, breaks shown as
// escapes.
std::string auditLine(std::string_view s);

// The language pack's version in the tablet's app store answer (its JSON list of
// apps); empty when the answer names none.
std::string langpackInStore(std::string_view answer);

using Logger = std::function<void(std::string_view line)>;
using Job = std::function<core::Status(const core::Ctx& ctx)>;
using NowFn = std::function<core::Clock::time_point()>;
// Counts a download's or a transfer's bytes; its reports become "progress" events.
using ProgressWriter = core::ProgressMeter;

struct ReleaseInfo {
  std::string Tag, CNBase, AndroidTag, AndroidVer;
};
void to_json(nlohmann::ordered_json& j, const ReleaseInfo& r);

// The values fixed when the program is built.
struct BuildSettings {
  std::string version, buildTime, releaseTag, cnMirror, androidTag, androidVer;
  static BuildSettings compiled();
};

// Waits and deadlines of the device connection. Tests shorten them; the program
// always runs with these defaults.
struct ConnectionTimings {
  std::chrono::milliseconds connectDial{20'000};
  std::chrono::milliseconds aliveCheck{8'000};
  int reconnectAttempts = 6;
  std::chrono::milliseconds reconnectDial{15'000};
  std::chrono::milliseconds reconnectWait{8'000};
  std::chrono::milliseconds keyInstall{15'000};
  std::chrono::milliseconds probe{30'000};
  // While idle, how often the connection is looked at, and for how long after it
  // was lost the tablet is still waited for (a reboot into the other system).
  std::chrono::milliseconds idleCheck{3'000};
  std::chrono::milliseconds lostWait{5 * 60'000};
};

// Limits of the emergency repair and the diagnostics export. Tests shorten them;
// the program always runs with these defaults.
struct RepairTimings {
  std::chrono::milliseconds rescueDeadline{15 * 60'000};
  std::chrono::milliseconds rescueAttempt{4'000};
  std::chrono::milliseconds rescuePause{1'000};
  std::chrono::milliseconds rescueScript{3 * 60'000};
  int rescueProgressEvery = 15;  // a "still waiting" line after every this many failed attempts
  std::chrono::milliseconds diagnostics{2 * 60'000};
};

struct Options {
  BuildSettings build = BuildSettings::compiled();
  // The folder under which "veyra-assistant" lives; empty: the user's
  // configuration folder, or the temporary folder when there is none.
  std::string baseDir;
  // The folder under which downloads are cached; empty: the user's cache folder.
  std::string cacheDir;
  // Certificate authorities that downloads trust instead of the system's (a PEM
  // file); empty: the system's store. Verification itself is never switched off.
  std::string caFile;
  ConnectionTimings timings;
  RepairTimings repair;
  NowFn now = [] { return core::Clock::now(); };
};

class App {
 public:
  explicit App(Shell& shell, Options opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window hooks.
  void startup(core::Ctx ctx);
  void shutdown();

  // Appends one line to the audit log and sends it to the page as a "log" event.
  void log(std::string_view message);
  Logger logger();
  // A meter whose reports go to the page as "progress" events about what
  // ("download" or "transfer").
  std::unique_ptr<ProgressWriter> progressMeter(std::int64_t total, std::string_view what);

  // ---- small operations
  std::string Version() const;
  ReleaseInfo Release() const;
  void SetLanguage(std::string_view lang);
  std::string LogDir() const;
  core::Status OpenLogDir();

  // ---- task frame
  bool Confirm(const std::string& title, const std::string& message);
  void Cancel();
  core::Status runTask(const std::string& label, const Job& job);

  // ---- device connection (connection.cpp)
  // Dials (closing any open connection first), probes, installs the assistant key.
  core::Result<probe::Info> Connect(const std::string& host, const std::string& password, bool remember);
  core::Result<probe::Info> Probe();
  void Disconnect();
  // Remembered passwords in the system credential store; empty when none.
  std::string LoadPassword(const std::string& host);
  void ForgetPassword(const std::string& host);
  // Why passwords cannot be remembered on this computer; empty when they can.
  std::string KeychainStatus();
  // A proxy's "user:password@" lives in the system keychain (for this run only
  // when there is none); the page keeps the proxy without it. SaveProxy stores
  // the credentials of a proxy text and returns the text without them; LoadProxy
  // gives such a text its stored credentials back.
  std::string SaveProxy(const std::string& proxy);
  std::string LoadProxy(const std::string& proxy);
  // Re-dials when the tablet stopped answering; runs with *lk (mu_) held by the
  // caller and lets go of it while it talks to the tablet, bounded by ctx.
  core::Status ensureAlive(std::unique_lock<std::timed_mutex>* lk, const core::Ctx& ctx);
  // The live connection, re-dialled first when needed; takes mu_ itself.
  core::Result<std::shared_ptr<sshx::Client>> aliveClient(const core::Ctx& ctx);
  // A context that the page's cancel button ends, for a call the user waits on
  // that is not a task; takes mu_ itself.
  std::pair<core::Ctx, core::CancelFn> cancellableContext();
  // Lets go of lk while it reconnects, like ensureAlive.
  core::Result<probe::Info> probeLocked(std::unique_lock<std::timed_mutex>& lk, const core::Ctx& ctx);
  // Starts looking at the connection while no task runs: a tablet that stopped
  // answering is noticed and re-dialled, and one that comes back (in whichever
  // system) is connected and probed again, each told to the page as a "conn"
  // event. Ends with the application context.
  void watchConnection();
  // Whether a task runs now, and waiting (bounded) until none does.
  bool taskRunning() const { return tasks_.load() > 0; }
  bool waitTasks(std::chrono::milliseconds limit);
  std::string langpackLatest();

  // ==== bundles and downloads (bundles.cpp)
  // Opens and verifies a bundle and keeps it as the current bundle of its
  // component; the other component's bundle stays. With want set, a bundle of
  // another component is refused and nothing changes.
  core::Result<bundle::BundleInfo> OpenBundle(const std::string& path, std::string_view want = {});
  // Nothing when the user cancels the dialog.
  core::Result<std::optional<bundle::BundleInfo>> ChooseBundle(std::string_view want = {});
  core::Result<bundle::BundleInfo> DownloadBundle(const std::vector<std::string>& urls, const std::string& proxy);
  std::string LatestVersion(const std::vector<std::string>& urls, const std::string& proxy);
  std::string DetectProxy();
  // The error text of a failed download as the user sees it: URLs cut to their
  // file names, the hosts of urls replaced by "server".
  static std::string scrubDownloadError(std::string_view text, const std::vector<std::string>& urls);
  std::string downloadDir() const;

 private:
  core::Result<bundle::BundleInfo> downloadAttempt(const std::string& url, const std::string& proxy);
  // OpenBundle with the proofs taken while a download arrived.
  core::Result<bundle::BundleInfo> openBundle(const std::string& path, std::string_view want,
                                              const bundle::Proofs* streamed);

 public:
  // ==== end of bundles and downloads

  // ==== Veyra install and update (deploy_ops.cpp)
  // The plan for the open bundle on the connected tablet; logs nothing.
  core::Result<deploy::Plan> PlanVeyra();
  // The task "Install Veyra": plans afresh and runs the deployment.
  core::Status RunVeyra();

  // ==== end of Veyra install and update

  // ==== uninstall, panel repair, emergency repair, diagnostics (repair_ops.cpp)
  // Tasks on the connected tablet.
  core::Status UninstallVeyra();
  core::Status RepairPanel();
  // Keeps dialling host (empty: the default address) until a login succeeds, then
  // strips every enhancement. Runs on a connection of its own, outside the task
  // runner; Cancel stops it.
  core::Status EmergencyRepair(const std::string& host, const std::string& password);
  // Saves the read-only report in the log directory; its full path.
  core::Result<std::string> ExportDiagnostics();

  // ==== end of uninstall, panel repair, emergency repair, diagnostics

  // ==== Android on the Paper Pro Move (android_ops.cpp)
  // The plan holds mu_ for its whole run; the tasks only while they start.
  core::Result<nlohmann::ordered_json> PlanAndroid(bool replaceSystem);
  core::Status RunAndroid(bool replaceSystem);
  core::Status UninstallAndroid(bool removeData);
  core::Status BootAndroid();
  core::Status ReturnToStock();
  core::Status ResetAndroidData();
  // The chosen paths; empty when the user cancels.
  core::Result<std::vector<std::string>> ChooseAPKs();
  core::Status InstallAPKs(const std::vector<std::string>& paths);
  // The report text, also saved as android-diag-<time>.txt in the log folder.
  core::Result<std::string> DiagnoseAndroid();
  // mu_ held: whether the Android system is unpacked in /home.
  core::Result<bool> androidSystemPresent(const core::Ctx& ctx, sshx::Client& c);
  // Shorter waits for tests of the Android operations.
  void setAndroidWaits(std::chrono::milliseconds apkPoll, std::chrono::milliseconds apkDeadline);

 private:
  // The connection a task works on, taken under mu_.
  std::shared_ptr<sshx::Client> taskClient();
  std::chrono::milliseconds apkPoll_{5'000}, apkDeadline_{15 * 60'000};

 public:

  // ==== end of Android on the Paper Pro Move

  // ---- files the user chose in this run's file dialogs
  // The page names a local file only by handing back what a dialog of this run
  // gave it (ChooseAPKs for APKs, ChooseBundle for bundles); any other path is
  // refused with a clear error. Callers outside the page (tests, the command line)
  // pass their own paths to the operations directly.
  enum class FileUse { apk, bundle };
  core::Status chosenByUser(FileUse use, const std::vector<std::string>& paths) const;

 private:
  void noteChosen(FileUse use, const std::vector<std::string>& paths);
  mutable std::mutex chosenMu_;
  std::set<std::string> chosenApks_, chosenBundles_;

 public:
  // ---- accessors for the window and for tests
  const Options& options() const { return opts_; }
  Shell& shell() { return shell_; }
  core::Ctx context() const;
  std::string baseDir() const { return base_; }
  std::string logFilePath() const { return logPath_; }

 private:
  // Lines 5-8 of a task: start line, the job under ctx, one closing line.
  core::Status runFramed(const std::string& label, const Job& job, const core::Ctx& ctx,
                         const core::CancelFn& cancel);
  // Closes the connection (connection.cpp); mu_ held or the app closing.
  void closeClientLocked();
  // Saves a password for host in the credential store on a thread of its own and
  // logs the outcome there; joinSavers waits for those still saving.
  void rememberPassword(const std::string& host, const std::string& password);
  void savePassword(const std::string& host, const std::string& password);
  void joinSavers();
  friend class AppTestPeer;

  Shell& shell_;
  Options opts_;

  // The log first: members go in reverse order, and the connection's end (a
  // client closing, a last remote line) may still log.
  std::mutex logMu_;  // one line at a time, file and page in the same order
  int logFd_ = -1;

  // Fields in the order the rest of the program reasons about them.
  core::Ctx ctx_;
  std::timed_mutex mu_;
  std::shared_ptr<sshx::Client> client_;
  std::string host_;
  std::string pass_;
  std::shared_ptr<const probe::Info> info_;
  // The current bundle of each component ("veyra", "android-rmppm"): each card
  // installs its own.
  std::map<std::string, std::shared_ptr<bundle::Bundle>, std::less<>> bundles_;
  std::shared_ptr<bundle::Bundle> bundleOf(std::string_view component) const;
  std::string logDir_;
  std::shared_ptr<sshx::AppKey> appKey_;
  core::CancelFn cancel_;
  // The Connect whose dial runs now, and a count of Connects and Disconnects: a
  // dial whose count is no longer the latest has been overtaken.
  core::CancelFn connectCancel_;
  std::uint64_t connGen_ = 0;

  std::atomic<bool> keychainAbsentLogged_{false};
  // One line to the audit log and, with toPage, to the page.
  void writeLine(const std::string& stamp, std::string_view text, bool toPage);
  // A line for the audit log alone: detail the page says in plainer words.
  void auditOnly(std::string_view text);
  std::string startLine() const;
  std::string startStamp_;  // under logMu_: the start line's time until the page has it
  void watchLoop(const core::Ctx& ctx);
  void stopWatching();
  core::CancelFn watchStop_;
  // One look at an idle connection; mu_ is not held.
  void watchOnce(const core::Ctx& ctx, core::Clock::time_point& lostSince);
  std::thread watcher_;
  std::atomic<int> tasks_{0};
  std::mutex proxyMu_;
  std::map<std::string, std::string> proxyAuth_;  // bare proxy -> "user:password"
  std::mutex saversMu_;
  std::vector<std::thread> savers_;
  bool closing_ = false;
  std::string base_;
  std::string logPath_;
};

// The outcome of an APK install from the lines of Android's report: fails when
// any file did not report success, naming each with pm's reason.
core::Status apkOutcome(const std::vector<std::string>& report);

// The "progress" event's payload: done and total (bytes; total -1 when unknown),
// rate (bytes a second, 0 until known), secondsLeft (-1 when unknown) and what
// moves ("download": from a release source; "transfer": to the tablet).
nlohmann::ordered_json progressJson(const core::ProgressReport& r, std::string_view what);

}  // namespace app
