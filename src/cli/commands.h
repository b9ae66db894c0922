#pragma once
// The command line's subcommands and what each does with the application object.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "cli/term.h"
#include "core/context.h"

namespace CLI {
class App;
class Error;
}

namespace cli {

// Exit codes, as --help lists them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotConnected = 3;
inline constexpr int kExitCancelled = 130;

// After Ctrl-C, how long the job may take to end on the tablet before the
// program leaves without it.
inline constexpr std::chrono::seconds kSettleLimit{90};

inline constexpr const char* kDefaultHost = "10.11.99.1";

struct Options {
  std::string host = kDefaultHost;
  std::string lang;
  bool json = false;
  bool yes = false;
  bool passwordStdin = false;
  bool remember = false;
  std::string trustHostKey;

  std::string command;   // status, install, ...
  std::string action;    // android: boot|return|reset-data|apk|diagnose; repair: panel
  std::string target;    // veyra | android
  std::string bundle;    // --bundle FILE
  bool replaceSystem = false;
  bool removeData = false;
  std::string out;       // diagnostics --out
  std::vector<std::string> files;  // apk FILE..., verify FILE
  std::string proxy;
  std::string source = "github";
};

// A parse error (unknown option, missing value, ...) in the user's language, and
// the line that points to --help.
std::string usageErrorText(const CLI::Error& e);
std::string usageHint();

// Builds the parser into app, writing what it reads into opts.
void defineCommands(CLI::App& app, Options& opts);

// Runs the parsed command from start-up to its last line; the exit code.
// remote turns true once the command starts talking to the tablet or a server:
// before that, Ctrl-C has nothing to wait for.
int runCommand(app::App& app, TerminalShell& shell, const Options& opts, const core::Ctx& appCtx,
               const std::atomic<int>& interrupts, std::atomic<bool>& remote);

}  // namespace cli
