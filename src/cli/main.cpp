// veyra-cli: every job of the window from a terminal or a script, on the same
// application object. Events go to the terminal (or as JSON lines), questions are
// asked there, files come from the arguments.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "app/app.h"
#include "app/sshsetup.h"
#include "cli/commands.h"
#include "cli/term.h"
#include "i18n/i18n.h"
#include "platform/files.h"

namespace {

std::atomic<int> gInterrupts{0};
std::atomic<bool> gRemote{false};

#ifdef _WIN32
BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  gInterrupts.fetch_add(1);
  return TRUE;
}
void catchInterrupts() { SetConsoleCtrlHandler(onConsoleCtrl, TRUE); }
#else
extern "C" void onInterrupt(int) { gInterrupts.fetch_add(1); }
void catchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
#endif

// The language before the parser is built, so --help speaks it too: --lang when
// given, else the locale (Chinese for zh*, English otherwise).
std::string initialLanguage(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string v;
    if (args[i] == "--lang" && i + 1 < args.size()) v = args[i + 1];
    else if (args[i].starts_with("--lang=")) v = args[i].substr(7);
    // A language we do not speak is a usage error, said in the locale's language.
    if (v == "zh" || v == "en") return v;
  }
#ifdef _WIN32
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? "zh" : "en";
#else
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::string(v).starts_with("zh") ? "zh" : "en";
  }
  return "en";
#endif
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  // The narrow argv is in the ANSI code page; file names need the real text.
  int n = 0;
  if (LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) out.push_back(platform::u8string(std::filesystem::path(w[i])));
    LocalFree(w);
    return out;
  }
#endif
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  std::vector<std::string> args = utf8Arguments(argc, argv);
  i18n::Set(initialLanguage(args) == "en" ? "en" : "zh");

  cli::Options opts;
  CLI::App parser;
  cli::defineCommands(parser, opts);
  try {
    std::vector<std::string> rev(args.rbegin(), args.rend() - 1);
    parser.parse(rev);
  } catch (const CLI::ParseError& e) {
    // Help and version print as CLI11 makes them (in the user's language already).
    if (e.get_exit_code() == 0) return parser.exit(e) == 0 ? cli::kExitDone : cli::kExitUsage;
    std::string text = cli::usageErrorText(e);
    std::string line = i18n::T("错误: ", "Error: ") + text + "\n" + cli::usageHint() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (std::find(args.begin() + 1, args.end(), "--json") != args.end()) {
      nlohmann::ordered_json ev{{"event", "result"}, {"ok", false}, {"exit", cli::kExitUsage}, {"command", ""},
                                {"error", text}, {"kind", "usage"}};
      std::string out = ev.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return cli::kExitUsage;
  }
  if (opts.lang.empty()) opts.lang = initialLanguage({});
  i18n::Set(opts.lang);

  cli::TerminalShell shell(opts.json);
  app::App application(shell);
  auto [appCtx, cancelApp] = core::Context::withCancel(core::Context::background());
  catchInterrupts();

  // The command runs on a thread of its own; this one watches for Ctrl-C.
  std::promise<int> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    int rc = cli::runCommand(application, shell, opts, appCtx, gInterrupts, gRemote);
    done.set_value(rc);
  });
  bool cancelled = false;
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  for (;;) {
    if (finished.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    int n = gInterrupts.load();
    if (n == 0) continue;
    if (!cancelled && !gRemote.load()) {
      // Nothing started yet (a question or a prompt open): nothing to wait for.
      cli::restoreTerminal();
      shell.note(i18n::T("已取消", "Cancelled"));
      shell.event({{"event", "result"}, {"ok", false}, {"exit", cli::kExitCancelled},
                   {"command", opts.command}, {"error", i18n::T("已中断", "interrupted")}, {"kind", "cancelled"}});
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(cli::kExitCancelled);
    }
    if (!cancelled) {
      cancelled = true;
      // The same path as the page's Cancel button: the running job's context ends,
      // its remote command is killed and the tablet's guard undoes what it started.
      shell.endProgress();
      shell.note(i18n::T("正在取消… 等设备那边收尾 (再按一次 Ctrl-C 立即退出)",
                         "Cancelling… waiting for the tablet side to settle (Ctrl-C again leaves at once)"));
      application.Cancel();
      giveUpAt = std::chrono::steady_clock::now() + cli::kSettleLimit;
      continue;
    }
    if (n >= 2 || std::chrono::steady_clock::now() > *giveUpAt) {
      shell.endProgress();
      shell.note(i18n::T("立即退出。设备上的任务可能只做了一半: 它的守护程序会把它做完或撤销; "
                         "稍后运行 veyra-cli status 查看设备状态, 需要时再运行 veyra-cli rescue。",
                         "Leaving now. The job on the tablet may be half done: its guard on the tablet "
                         "finishes or undoes it; run veyra-cli status in a moment to see the tablet's state, "
                         "and veyra-cli rescue if it does not start."));
      shell.event({{"event", "result"}, {"ok", false}, {"exit", cli::kExitCancelled},
                   {"command", opts.command}, {"error", i18n::T("已中断", "interrupted")}, {"kind", "cancelled"}});
      cli::restoreTerminal();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(cli::kExitCancelled);
    }
  }
  int rc = finished.get();
  worker.join();
  application.shutdown();
  cancelApp();
  return rc;
}
