/*
 * Turns a parsed command line into work on the application object and reports how it ended.
 * defineCommands builds the CLI11 parser. Its subcommand callbacks write the chosen command and
 * action names into Options. runCommand starts the application and hands those Options to a
 * Runner, whose run installs the host-key policy and then dispatches by command name. Every
 * command ends through finish, which emits one result event and returns the exit code; fail
 * records the error text and kind first. connect sets the shared remote flag before dialing, so
 * the main thread's Ctrl-C watcher knows there is work on the tablet to wait for.
 */
#include "cli/commands.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/sshsetup.h"
#include "core/error.h"
#include "i18n/i18n.h"
#include "platform/files.h"
#include "sshx/client.h"

namespace cli {
namespace {

using i18n::T;
using json = nlohmann::ordered_json;

// Release sources, in the page's order: the chosen source first, the other next,
// the third site last for Android.
constexpr const char* kGithubBase = "https://github.com/veyra-assistant/veyra/releases/";
constexpr const char* kThirdBase = "https://dl.veyra-assistant.org/veyra/";

// Builds the download addresses in the order they are tried. For example, with android false,
// source "mirror" and CNBase "M/", cn is "M/latest/veyra-bundle.zip" and gh is the release base
// plus "latest/download/veyra-bundle.zip", giving {cn, gh}. For Android with tag "t1", both use
// "t1" in place of latest, and the third site's address is appended last. Any source other than
// "github" puts the mirror first.
std::vector<std::string> bundleUrls(const app::ReleaseInfo& r, bool android, const std::string& source) {
  std::string file = android ? "android-rmppm-bundle.zip" : "veyra-bundle.zip";
  // Only Android bundles are pinned to a tag; Veyra always takes the latest release, as does
  // Android when AndroidTag is empty.
  std::string tag = android ? r.AndroidTag : "";
  std::string gh = std::string(kGithubBase) + (tag.empty() ? "latest/download/" : "download/" + tag + "/") + file;
  std::string cn = r.CNBase.empty() ? "" : r.CNBase + (tag.empty() ? "latest" : tag) + "/" + file;
  std::vector<std::string> list = source == "github" ? std::vector<std::string>{gh, cn} : std::vector<std::string>{cn, gh};
  if (android) list.push_back(std::string(kThirdBase) + file);
  // Drops the mirror entry when CNBase is empty, since cn is then the empty string; the other
  // entries are never empty.
  std::erase(list, std::string());
  return list;
}

// Put in front of the full footer on every subcommand, because fallthrough lets global options
// follow the subcommand.
std::string subFooterText() {
  return T("全局选项 (--host, --lang, --json, --yes, --password-stdin, --remember, --trust-host-key) 放在子命令前后都可以,\n"
           "见 veyra-cli --help。\n\n",
           "The global options (--host, --lang, --json, --yes, --password-stdin, --remember, --trust-host-key)\n"
           "go before or after the subcommand; see veyra-cli --help.\n\n");
}

// The exit codes listed here must match the kExit constants in commands.h, and the password order
// must match Runner::password.
std::string footerText() {
  return T("退出码:\n"
           "  0    完成\n"
           "  1    失败 (设备或安装包报告了错误)\n"
           "  2    用法错误 (参数不对, 或需要 --yes 而没有终端可以确认)\n"
           "  3    没有连上或被拒绝 (设备不可达, 密码错误, 主机密钥未被信任)\n"
           "  130  已取消 (Ctrl-C)\n"
           "\n"
           "密码: 依次取 --password-stdin (从标准输入读一行), 环境变量 VEYRA_PASSWORD, 系统钥匙串,\n"
           "终端上不回显的提问; 都没有时只用助手密钥登录。密码从不作为参数给出。\n"
           "主机密钥: 与窗口共用同一份记录。新的或变了的密钥在终端上询问; 没有终端时命令失败并给出指纹,\n"
           "除非 --trust-host-key 给的正是这个指纹。\n"
           "--json: 每个事件一行 JSON 对象 (log, progress, state, message), 最后一行是 result。",
           "Exit codes:\n"
           "  0    done\n"
           "  1    failed (the tablet or the bundle reported an error)\n"
           "  2    usage (wrong arguments, or --yes needed where no terminal can confirm)\n"
           "  3    not connected or refused (tablet unreachable, wrong password, host key not trusted)\n"
           "  130  cancelled (Ctrl-C)\n"
           "\n"
           "Password: from --password-stdin (one line on standard input), else VEYRA_PASSWORD, else the\n"
           "system keychain, else a prompt without echo on the terminal; with none, only the assistant key\n"
           "logs in. A password is never an argument.\n"
           "Host keys: the same record as the window. A new or changed key is asked on the terminal;\n"
           "without one the command fails naming the fingerprint unless --trust-host-key names exactly it.\n"
           "--json: one JSON object per line for each event (log, progress, state, message), the last\n"
           "line is the result.");
}

// Human form of a record: one "key: value" line per field; lists of records by count.
std::string describe(const json& j) {
  // Strings print raw; arrays whose first element is an object print as a count; other arrays join
  // their elements with "; "; everything else is dumped as one-line JSON. Example:
  // {"a":"x","b":[1,"y"],"c":[{},{}]} gives "  a: x", "  b: 1; y" and "  c: 2 items".
  std::string out;
  for (const auto& [k, v] : j.items()) {
    std::string value;
    if (v.is_string()) value = v.get<std::string>();
    else if (v.is_array() && !v.empty() && v.front().is_object()) value = std::to_string(v.size()) + T(" 项", " items");
    else if (v.is_array()) {
      for (const auto& e : v) value += (value.empty() ? "" : "; ") + (e.is_string() ? e.get<std::string>() : e.dump());
    } else value = v.dump(-1, ' ', false, json::error_handler_t::replace);
    out += "  " + k + ": " + value + "\n";
  }
  return out;
}

// Executes one parsed command. It holds references to the application, the shell, the options and
// the two atomics that main's watcher thread also reads, so it must not outlive them; runCommand
// keeps it on the stack.
class Runner {
 public:
  Runner(app::App& a, TerminalShell& s, const Options& o, const std::atomic<int>& interrupts,
         std::atomic<bool>& remote)
      : app_(a), shell_(s), o_(o), interrupts_(interrupts), remote_(remote) {}

  int run();

 private:
  // ---- outcome
  int finish(int code, const json& result = nullptr) {
    // Ends any progress line before the result, so the result is not mixed into it.
    shell_.endProgress();
    json ev{{"event", "result"}, {"ok", code == kExitDone}, {"exit", code}, {"command", o_.command}};
    // A result payload is attached only on success, and a null payload is left out.
    if (code == kExitDone && !result.is_null()) ev["result"] = result;
    // The error fields come from the last fail call; finish with a non-zero code is reached only
    // through fail in this class.
    if (code != kExitDone) {
      ev["error"] = errorText_;
      ev["kind"] = errorKind_;
    }
    shell_.event(ev);
    return code;
  }
  // Every failure route of Runner goes through here. It shows the message, with an optional second
  // line as a hint, and then emits the result.
  int fail(int code, const std::string& kind, const std::string& text, const std::string& hint = "") {
    errorText_ = text;
    errorKind_ = kind;
    shell_.endProgress();
    shell_.note((code == kExitCancelled ? T("已取消: ", "Cancelled: ") : T("错误: ", "Error: ")) + text);
    if (!hint.empty()) shell_.note(hint);
    return finish(code);
  }
  // A failed operation: a cancellation the user asked for is 130, anything else code.
  int failOp(const core::Error& e, int code = kExitFailed) {
    // A cancellation error counts as 130 only if Ctrl-C was actually pressed; otherwise it is
    // reported with the given code.
    if (e.isCancellation() && interrupts_.load() > 0) return fail(kExitCancelled, "cancelled", e.text());
    return fail(code, code == kExitNotConnected ? "not-connected" : "failed", e.text());
  }
  void printResult(const std::string& text) {
    // In JSON mode stdout carries only event lines, so the human text is skipped; callers pass the
    // same data to finish as the result.
    if (!shell_.json()) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }

  // ---- connection
  std::string password();
  void setHostKeyPolicy();
  // Connects and probes; on failure the exit code to end with.
  std::optional<int> connect();
  int connectFailure(const core::Error& e);
  // Re-reads the tablet after a job, as the page does, and shows it.
  void reprobe();
  // True when the user agreed (or --yes); else the exit code in *rc.
  bool confirm(const std::string& question, int* rc);
  // Before any work: a question nobody can answer is a usage error at once.
  std::optional<int> needsYes();
  // A job on the connected tablet: confirmation, the task, the state afterwards.
  int task(const std::string& question, const std::function<core::Status()>& job);

  // ---- commands
  int status();
  int installOrPlan(bool install);
  int uninstall();
  int repairPanel();
  int rescue();
  int diagnostics();
  int android();
  int download();
  int verify();
  std::optional<bundle::BundleInfo> bundleFor(bool android, int* rc);

  app::App& app_;
  TerminalShell& shell_;
  const Options& o_;
  const std::atomic<int>& interrupts_;
  std::atomic<bool>& remote_;
  std::string errorText_, errorKind_;
  std::string refusedFingerprint_;
  probe::Info info_;  // as Connect read it
};

// Follows the order the footer documents: standard input, environment, keychain for this host,
// then a prompt without echo. An empty answer means only the assistant key is tried.
std::string Runner::password() {
  if (o_.passwordStdin) return readLine().value_or("");
  // An empty VEYRA_PASSWORD falls through to the keychain instead of meaning no password.
  if (const char* env = std::getenv("VEYRA_PASSWORD"); env && *env) return env;
  std::string saved = app_.LoadPassword(o_.host);
  if (!saved.empty()) return saved;
  // With no terminal and nothing saved, the result is empty and Connect uses the assistant key
  // alone.
  if (stdinIsTerminal())
    return readSecretLine(core::format(T("root@%s 的密码 (设备上 设置 → 帮助 → 版权和许可; 回车只用助手密钥): ",
                                         "Password of root@%s (on the tablet: Settings → Help → Copyrights and "
                                         "licenses; Enter for the assistant key only): "),
                                       o_.host))
        .value_or("");
  return {};
}

void Runner::setHostKeyPolicy() {
  // The window's own record of host keys; the dial asks here instead of a dialog.
  std::string file = platform::u8string(platform::u8path(app_.baseDir()) / "veyra-assistant" / "known_hosts");
  // Checks in order: an exact --trust-host-key match accepts; an active HostKeyDecider answers; a
  // different --trust-host-key refuses without asking; with an interactive terminal the user is
  // asked; otherwise it refuses. Each refusal keeps the fingerprint for connectFailure's hint.
  auto decide = [this](const sshx::HostKeyChange& ch) {
    if (!o_.trustHostKey.empty() && o_.trustHostKey == ch.newFingerprint) return true;
    // An operation that asks between its own dials (the rescue) answers here.
    if (auto* d = app::HostKeyDecider::current()) {
      // Recorded before asking, so that a "no" can still be named in the hint.
      refusedFingerprint_ = ch.newFingerprint;  // named if the answer is no
      return d->decide(ch);
    }
    // A fingerprint given on the command line that does not match refuses outright, even on a
    // terminal.
    if (!o_.trustHostKey.empty()) {
      refusedFingerprint_ = ch.newFingerprint;
      return false;
    }
    // Standard input must be free for answers, so --password-stdin rules out asking here.
    if (stdinIsTerminal() && stderrIsTerminal() && !o_.passwordStdin) {
      // No known key means a first connection and a plain yes/no. A changed key uses the shared
      // question dialog, and only its first button accepts.
      if (ch.known.empty()) {
        std::string q = core::format(T("第一次连接 %s。它的主机密钥: %s %s\n信任这把密钥并连接吗?",
                                       "First connection to %s. Its host key: %s %s\nTrust this key and connect?"),
                                     ch.address, ch.keyType, ch.newFingerprint);
        if (shell_.askYesNo(q)) return true;
      } else {
        app::QuestionDialog q = app::hostKeyQuestion(ch);
        auto answer = shell_.question(q);
        if (answer && *answer == q.buttons.front()) return true;
      }
    }
    refusedFingerprint_ = ch.newFingerprint;
    return false;
  };
  // The same decision serves both callback slots of the policy.
  sshx::SetHostKeyPolicy({file, decide, decide});
}

// Maps a failed connection to exit 3 with a kind and a hint, or to 130 after Ctrl-C. Rescue also
// routes its password and host-key errors here.
int Runner::connectFailure(const core::Error& e) {
  shell_.event({{"event", "state"}, {"state", "failed"}, {"host", o_.host}});
  if (e.isCancellation() && interrupts_.load() > 0) return fail(kExitCancelled, "cancelled", e.text());
  if (e.is(core::ErrorKind::BadPassword))
    return fail(kExitNotConnected, "bad-password", e.text(),
                T("设备拒绝了这个密码。密码在设备上: 设置 → 帮助 → 版权和许可。",
                  "The tablet refused the password. It is shown on the tablet under Settings → Help → "
                  "Copyrights and licenses."));
  if (e.is(core::ErrorKind::HostKeyRejected)) {
    std::string hint;
    // The --trust-host-key hint appears only when decide refused a specific fingerprint.
    if (!refusedFingerprint_.empty())
      hint = core::format(T("确认这是你的设备后, 用 --trust-host-key %s 再运行一次。",
                            "If this is your tablet, run again with --trust-host-key %s"),
                          refusedFingerprint_);
    return fail(kExitNotConnected, "host-key", e.text(), hint);
  }
  return fail(kExitNotConnected, "unreachable", e.text(),
              core::format(T("连不上 %s 上的设备: 检查 USB 线, 设备是否开机并解锁, 地址是否正确 (--host)。",
                             "Cannot reach the tablet at %s: check the USB cable, that the tablet is on and "
                             "unlocked, and the address (--host)."),
                           o_.host));
}

// Returns nullopt when connected and keeps the probe result in info_ for status. The password is
// read before remote_ is set, so Ctrl-C at the prompt leaves at once. remote_ is set before
// dialing, so Ctrl-C during Connect goes through the application's cancel path.
std::optional<int> Runner::connect() {
  std::string pw = password();
  shell_.event({{"event", "state"}, {"state", "connecting"}, {"host", o_.host}});
  remote_ = true;
  auto info = app_.Connect(o_.host, pw, o_.remember);
  if (!info) return connectFailure(info.error());
  info_ = *info;
  shell_.event({{"event", "state"}, {"state", "connected"}, {"host", o_.host}});
  return std::nullopt;
}

// A failed probe is ignored and does not change the command's exit code; a successful one is sent
// as a status event.
void Runner::reprobe() {
  auto info = app_.Probe();
  if (!info) return;  // the probe logged why
  json j = *info;
  shell_.event({{"event", "status"}, {"info", j}});
}

// A question can be answered only with --yes, or on an interactive stdin not taken by
// --password-stdin. Callers check this before connecting, so a script without --yes fails with 2
// without dialing the tablet.
std::optional<int> Runner::needsYes() {
  if (o_.yes || (stdinIsTerminal() && !o_.passwordStdin)) return std::nullopt;
  return fail(kExitUsage, "usage", T("没有终端可以确认; 确定要做时加 --yes", "no terminal to confirm on; add --yes to go ahead"));
}

// *rc is written only when this returns false: 2 when no terminal can answer, and 130 when the
// user says no.
bool Runner::confirm(const std::string& question, int* rc) {
  if (o_.yes) return true;
  if (auto usage = needsYes()) {
    *rc = *usage;
    return false;
  }
  if (shell_.askYesNo(question)) return true;
  *rc = fail(kExitCancelled, "cancelled", T("用户没有确认", "not confirmed"));
  return false;
}

// Order: an early needsYes, connect, confirm, the job, then reprobe even when the job failed. An
// empty question skips both checks, which the apk action relies on.
int Runner::task(const std::string& question, const std::function<core::Status()>& job) {
  if (!question.empty())
    if (auto usage = needsYes()) return *usage;
  if (auto rc = connect()) return *rc;
  int rc = 0;
  if (!question.empty() && !confirm(question, &rc)) return rc;
  auto st = job();
  // The page re-reads the tablet after every job, whatever its end; so do we.
  reprobe();
  if (!st) return failOp(st.error());
  return finish(kExitDone);
}

int Runner::status() {
  if (auto rc = connect()) return *rc;
  // info_ is the state read by the last connect, printed for people and also returned as the
  // result.
  json j = info_;
  printResult(describe(j));
  return finish(kExitDone, j);
}

// Without --bundle it downloads through bundleUrls and the proxy, otherwise it opens the given
// file. Either way the bundle's component must match the target. *rc is set only when nullopt is
// returned.
std::optional<bundle::BundleInfo> Runner::bundleFor(bool android, int* rc) {
  // Set here because a download already talks to a server, so Ctrl-C must go through the cancel
  // path.
  remote_ = true;
  core::Result<bundle::BundleInfo> b = o_.bundle.empty()
                                          ? app_.DownloadBundle(bundleUrls(app_.Release(), android, o_.source), o_.proxy)
                                          : app_.OpenBundle(o_.bundle);
  // Closes the download's progress line before any message or plan output.
  shell_.endProgress();
  if (!b) {
    *rc = failOp(b.error());
    return std::nullopt;
  }
  std::string want = android ? "android-rmppm" : "veyra";
  if (b->component != want) {
    *rc = fail(kExitFailed, "failed",
               core::format(T("这个安装包是 %s 的, 不是 %s 的", "this bundle is for %s, not for %s"), b->component, want));
    return std::nullopt;
  }
  return *b;
}

// The bundle is fetched and checked before connecting, so a wrong or failed bundle never touches
// the tablet. plan also downloads it, then stops after showing the plan with the plan as result.
// install asks about the bundle's version, runs the job and re-reads the tablet whatever the
// outcome.
int Runner::installOrPlan(bool install) {
  bool android = o_.target == "android";
  if (install)
    if (auto usage = needsYes()) return *usage;
  int rc = 0;
  auto b = bundleFor(android, &rc);
  if (!b) return rc;
  if (auto c = connect()) return *c;
  json plan;
  if (android) {
    auto p = app_.PlanAndroid(o_.replaceSystem);
    if (!p) return failOp(p.error());
    plan = *p;
  } else {
    auto p = app_.PlanVeyra();
    if (!p) return failOp(p.error());
    plan = *p;
  }
  shell_.event({{"event", "plan"}, {"plan", plan}});
  printResult(T("计划:\n", "Plan:\n") + describe(plan));
  if (!install) return finish(kExitDone, plan);
  std::string q = android ? core::format(T("在这台设备上安装单槽 Android %s 吗?", "Install single-slot Android %s on this tablet?"),
                                         b->version)
                          : core::format(T("在这台设备上安装 Veyra %s 吗?", "Install Veyra %s on this tablet?"), b->version);
  if (!confirm(q, &rc)) return rc;
  auto st = android ? app_.RunAndroid(o_.replaceSystem) : app_.RunVeyra();
  reprobe();
  if (!st) return failOp(st.error());
  return finish(kExitDone);
}

// The lambdas capture by reference, which holds because task calls them before returning.
int Runner::uninstall() {
  if (o_.target == "android")
    return task(o_.removeData ? T("卸载单槽 Android 并删除它的数据吗?", "Uninstall single-slot Android and remove its data?")
                              : T("卸载单槽 Android 吗?", "Uninstall single-slot Android?"),
                [&] { return app_.UninstallAndroid(o_.removeData); });
  return task(T("从这台设备上卸载 Veyra 吗?", "Uninstall Veyra from this tablet?"), [&] { return app_.UninstallVeyra(); });
}

int Runner::repairPanel() {
  return task(T("恢复侧栏入口吗?", "Restore the sidebar entry?"), [&] { return app_.RepairPanel(); });
}

// Confirms before reading the password and before setting remote_, so Ctrl-C at either question
// leaves at once. EmergencyRepair dials by itself instead of through connect, and there is no
// reprobe afterwards.
int Runner::rescue() {
  if (auto usage = needsYes()) return *usage;
  int rc = 0;
  if (!confirm(T("急救: 去掉设备上所有增强, 让它以原厂状态启动。继续吗?",
                 "Rescue: strip every enhancement so that the tablet starts in its stock state. Go ahead?"),
               &rc))
    return rc;
  std::string pw = password();
  shell_.note(T("急救: 设备一应答就开始 (最多等 15 分钟, Ctrl-C 取消)",
                "Rescue: starts as soon as the tablet answers (waits up to 15 minutes, Ctrl-C cancels)"));
  remote_ = true;
  auto st = app_.EmergencyRepair(o_.host, pw);
  if (!st) {
    // Password and host-key refusals get connectFailure's hints and exit 3; other errors end as 1,
    // or 130 after Ctrl-C.
    if (st.error().is(core::ErrorKind::BadPassword) || st.error().is(core::ErrorKind::HostKeyRejected))
      return connectFailure(st.error());
    return failOp(st.error());
  }
  return finish(kExitDone);
}

int Runner::diagnostics() {
  if (auto rc = connect()) return *rc;
  auto path = app_.ExportDiagnostics();
  if (!path) return failOp(path.error());
  std::string saved = *path;
  // --out copies the report and overwrites an existing file. If the copy fails the exit is 1, but
  // the message names where the original report still is. The result path is the copy when one was
  // made.
  if (!o_.out.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(platform::u8path(saved), platform::u8path(o_.out),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
      return fail(kExitFailed, "failed",
                  core::format(T("报告已保存在 %s, 但复制到 %s 失败: %s", "the report is saved in %s, but copying it to %s failed: %s"),
                               saved, o_.out, ec.message()));
    saved = o_.out;
  }
  printResult(saved + "\n");
  return finish(kExitDone, json{{"path", saved}});
}

// The action comes from the nested subcommand's callback. boot, return and reset-data are
// confirmed tasks; apk gives the shell the file list and runs with no question; any other action
// reaches the read-only diagnose.
int Runner::android() {
  const std::string& a = o_.action;
  if (a == "boot") return task(T("重启进 Android 吗?", "Reboot into Android?"), [&] { return app_.BootAndroid(); });
  if (a == "return")
    return task(T("回到 reMarkable 系统吗?", "Return to the reMarkable system?"), [&] { return app_.ReturnToStock(); });
  if (a == "reset-data")
    return task(T("重置 Android 数据吗? 它的所有应用和数据都会被删除。",
                  "Reset Android data? All its apps and data are removed."),
                [&] { return app_.ResetAndroidData(); });
  if (a == "apk") {
    shell_.setFiles(o_.files);
    return task("", [&] { return app_.InstallAPKs(o_.files); });
  }
  // diagnose: read-only.
  if (auto rc = connect()) return *rc;
  auto text = app_.DiagnoseAndroid();
  if (!text) return failOp(text.error());
  // Adds a newline only when the text lacks one, so the output always ends with exactly one.
  printResult(*text + (text->ends_with('\n') ? "" : "\n"));
  return finish(kExitDone, json{{"text", *text}});
}

// Needs no tablet; it prints the bundle's path and returns its full record as the result.
int Runner::download() {
  int rc = 0;
  auto b = bundleFor(o_.target == "android", &rc);
  if (!b) return rc;
  printResult(b->path + "\n");
  return finish(kExitDone, json(*b));
}

int Runner::verify() {
  // The parser requires exactly one existing file, so front() is present. No tablet is contacted.
  auto b = app_.OpenBundle(o_.files.front());
  if (!b) return failOp(b.error());
  json j = *b;
  printResult(describe(j));
  return finish(kExitDone, j);
}

int Runner::run() {
  // Installed before dispatch, so any command that dials uses the shared host-key record and this
  // terminal's answers.
  setHostKeyPolicy();
  const std::string& c = o_.command;
  if (c == "status") return status();
  if (c == "install") return installOrPlan(true);
  if (c == "plan") return installOrPlan(false);
  if (c == "uninstall") return uninstall();
  if (c == "repair") return repairPanel();
  if (c == "rescue") return rescue();
  if (c == "diagnostics") return diagnostics();
  if (c == "android") return android();
  if (c == "download") return download();
  if (c == "verify") return verify();
  // forget-password and log-dir work only on local state and never connect.
  if (c == "forget-password") {
    app_.ForgetPassword(o_.host);
    return finish(kExitDone);
  }
  if (c == "log-dir") {
    printResult(app_.LogDir() + "\n");
    return finish(kExitDone, json{{"path", app_.LogDir()}});
  }
  // Reached only when the command name matches no branch above.
  return fail(kExitUsage, "usage", T("没有这个命令: ", "no such command: ") + c);
}

}  // namespace

// The i18n language must be set before this call, because each T returns its text right away and
// the parser keeps it for help.
void defineCommands(CLI::App& cli, Options& o) {
  cli.name("veyra-cli");
  cli.description(T("Veyra助手的命令行: 给 reMarkable 平板安装、维护和急救",
                    "Veyra Assistant on the command line: install, maintain and rescue reMarkable tablets"));
  cli.footer(footerText());
  cli.set_help_flag("-h,--help", T("显示帮助并退出", "show this help and exit"));
  cli.set_version_flag("--version", "veyra-cli " + [] {
    auto b = app::BuildSettings::compiled();
    // Gives "version (buildTime)", or only the version when no build time was compiled in.
    return b.buildTime.empty() ? b.version : b.version + " (" + b.buildTime + ")";
  }(), T("显示版本并退出", "show the version and exit"));
  // Exactly one subcommand is required, so Options.command is always set after a successful parse.
  cli.require_subcommand(1);

  // capture_default_str shows the default address in --help.
  cli.add_option("--host", o.host, T("设备地址", "the tablet's address"))->capture_default_str();
  cli.add_option("--lang", o.lang, T("语言: zh 或 en (默认取自系统区域设置)", "language: zh or en (default from the locale)"))
      ->check(CLI::IsMember({"zh", "en"}));
  cli.add_flag("--json", o.json, T("每个事件一行 JSON, 最后一行是结果", "one JSON object per line per event; the last line is the result"));
  cli.add_flag("-y,--yes", o.yes, T("不询问, 直接做", "do not ask, go ahead"));
  cli.add_flag("--password-stdin", o.passwordStdin, T("从标准输入读一行作为密码", "read the password as one line from standard input"));
  cli.add_flag("--remember", o.remember, T("连接后把密码存进系统钥匙串", "save the password in the system keychain"));
  cli.add_option("--trust-host-key", o.trustHostKey,
                 T("信任这个主机密钥指纹 (SHA256:…), 只信任它", "trust exactly this host key fingerprint (SHA256:…)"));

  // Each callback writes its name into o.command, so o must outlive the parser. name points to a
  // string literal that the callback keeps.
  auto sub = [&](const char* name, const std::string& desc) {
    CLI::App* s = cli.add_subcommand(name, desc);
    s->fallthrough();  // global options also after the subcommand
    s->footer(subFooterText() + footerText());
    s->callback([&o, name] { o.command = name; });
    return s;
  };
  auto target = [&](CLI::App* s) {
    s->add_option("what", o.target, "veyra | android")->required()->check(CLI::IsMember({"veyra", "android"}));
  };

  sub("status", T("连接并读取设备状态", "connect and read the tablet's state"));

  // install and plan get identical options, all bound to the same Options fields.
  for (bool install : {true, false}) {
    CLI::App* s = sub(install ? "install" : "plan",
                      install ? T("安装或更新 Veyra / 单槽 Android (先显示计划, 再确认)",
                                  "install or update Veyra / single-slot Android (shows the plan, then asks)")
                              : T("只显示安装计划, 不改动设备", "show the install plan only; changes nothing"));
    target(s);
    s->add_option("--bundle", o.bundle, T("用这个安装包文件, 不下载", "use this bundle file instead of downloading"))
        ->check(CLI::ExistingFile);
    s->add_flag("--replace-system", o.replaceSystem, T("Android: 重新安装 Android 系统", "Android: install the Android system afresh"));
    s->add_option("--proxy", o.proxy, T("下载用的代理", "proxy for the download"));
    s->add_option("--source", o.source, T("先试哪个下载源: github 或 mirror", "download source tried first: github or mirror"))
        ->check(CLI::IsMember({"github", "mirror"}))
        ->capture_default_str();
  }

  {
    CLI::App* s = sub("uninstall", T("卸载 Veyra / 单槽 Android", "uninstall Veyra / single-slot Android"));
    target(s);
    s->add_flag("--remove-data", o.removeData, T("Android: 同时删除 Android 数据", "Android: also remove Android's data"));
  }
  {
    CLI::App* s = sub("repair", T("修复", "repairs"));
    // repair shares o.action with android; only one subcommand is parsed, so the two never
    // conflict.
    s->add_option("what", o.action, "panel")->required()->check(CLI::IsMember({"panel"}));
  }
  sub("rescue", T("急救: 去掉所有增强, 让设备以原厂状态启动", "emergency repair: strip every enhancement so the tablet starts stock"));
  {
    CLI::App* s = sub("diagnostics", T("导出只读诊断报告", "export the read-only diagnostics report"));
    s->add_option("--out", o.out, T("把报告另存到这个文件", "also save the report to this file"));
  }
  {
    CLI::App* s = sub("android", T("Paper Pro Move 上的 Android", "Android on the Paper Pro Move"));
    s->require_subcommand(1);
    auto act = [&](const char* name, const std::string& desc) {
      CLI::App* a = s->add_subcommand(name, desc);
      a->fallthrough();
      a->footer(subFooterText() + footerText());
      a->callback([&o, name] { o.action = name; });
      return a;
    };
    act("boot", T("重启进 Android", "reboot into Android"));
    act("return", T("回 reMarkable 系统", "return to the reMarkable system"));
    act("reset-data", T("重置 Android 数据", "reset Android's data"));
    act("apk", T("把 APK 装进 Android", "install APK files into Android"))
        ->add_option("files", o.files, T("APK 文件", "APK files"))
        ->required()
        ->check(CLI::ExistingFile);
    act("diagnose", T("Android 启动诊断", "Android boot diagnosis"));
  }
  {
    CLI::App* s = sub("download", T("下载最新的安装包", "download the newest bundle"));
    target(s);
    s->add_option("--proxy", o.proxy, T("下载用的代理", "proxy for the download"));
    s->add_option("--source", o.source, T("先试哪个下载源: github 或 mirror", "download source tried first: github or mirror"))
        ->check(CLI::IsMember({"github", "mirror"}))
        ->capture_default_str();
  }
  {
    CLI::App* s = sub("verify", T("按清单检查安装包 (不连设备)", "check a bundle against its manifest (no tablet)"));
    // expected(1) limits verify to a single file, which Runner::verify reads with front().
    s->add_option("file", o.files, T("安装包文件", "bundle file"))->required()->expected(1)->check(CLI::ExistingFile);
  }
  sub("forget-password", T("从系统钥匙串删除这个地址的密码", "remove the password for the address from the system keychain"));
  sub("log-dir", T("显示审计日志目录", "show the audit log directory"));
}

// Called on main's worker thread. The application is started with the cancellable context before
// the Runner takes over.
int runCommand(app::App& app, TerminalShell& shell, const Options& opts, const core::Ctx& appCtx,
               const std::atomic<int>& interrupts, std::atomic<bool>& remote) {
  app.startup(appCtx);
  Runner r(app, shell, opts, interrupts, remote);
  return r.run();
}

}  // namespace cli
