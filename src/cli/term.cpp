/*
 * Shows the program's events to a command-line user, either as one JSON object per line on
 * standard output or as plain text with a progress bar on standard error. TerminalShell serialises
 * all output under one mutex. A line that must print while the bar is up first clears the bar,
 * then writes, then redraws the bar from the last stored report, so the bar stays at the bottom.
 * When standard error is not a terminal, the bar becomes occasional plain lines. A secret prompt
 * turns echo off and records the terminal's earlier settings in a global, so restoreTerminal can
 * give echo back from another thread.
 */
#include "cli/term.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include "core/error.h"
#include "i18n/i18n.h"

namespace cli {
namespace {

#ifdef _WIN32
bool isTerminal(FILE* f) { return _isatty(_fileno(f)) != 0; }
#else
bool isTerminal(FILE* f) { return ::isatty(::fileno(f)) != 0; }
#endif

// Flushes after every write, so a bar drawn with a carriage return and no line feed shows at once,
// and text on stdout and stderr appears in the order it was written.
void writeOut(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Divides by 1024 at most three times, stopping at GB; bytes print without decimals and larger
// units with one, e.g. 512 gives "512 B" and 1536 gives "1.5 KB".
std::string humanBytes(double n) {
  const char* units[] = {"B", "KB", "MB", "GB"};
  int u = 0;
  while (n >= 1024 && u < 3) n /= 1024, ++u;
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return buf;
}

// Under an hour gives MM:SS, from an hour on H:MM:SS; e.g. 125 gives "02:05" and 3725 gives
// "1:02:05".
std::string clockText(std::int64_t seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return buf;
}

#ifndef _WIN32
std::mutex gEchoMu;
std::optional<termios> gEcho;  // the terminal's settings while a secret prompt is open
#endif

}  // namespace

// Reapplies the saved settings without clearing them; the lock keeps it from reading gEcho while
// readSecretLine sets or clears it, and with no prompt open gEcho is empty and nothing changes.
void restoreTerminal() {
#ifndef _WIN32
  std::lock_guard lk(gEchoMu);
  if (gEcho) ::tcsetattr(STDIN_FILENO, TCSANOW, &*gEcho);
#endif
}

bool stdinIsTerminal() { return isTerminal(stdin); }
bool stderrIsTerminal() { return isTerminal(stderr); }
bool stdoutIsTerminal() { return isTerminal(stdout); }

// Empty on end of input or a failed read; cutting a trailing carriage return lets an answer typed
// with CRLF endings still equal "y" or a button number.
std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The prompt goes to stderr so stdout carries only results; without a terminal nothing is prompted
// or read.
std::optional<std::string> readSecretLine(const std::string& prompt) {
  if (!stdinIsTerminal()) return std::nullopt;
  writeOut(stderr, prompt);
#ifdef _WIN32
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // restore is true only when echo really was switched off; otherwise the line is still read, with
  // echo.
  bool restore = GetConsoleMode(in, &mode) && SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  auto line = readLine();
  if (restore) SetConsoleMode(in, mode);
#else
  termios old{};
  bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards typed but unread input before echo goes off.
    restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  // The earlier settings are published only once echo is actually off, so restoreTerminal never
  // acts for a prompt that left the terminal unchanged.
  if (restore) {
    std::lock_guard lk(gEchoMu);
    gEcho = old;
  }
  auto line = readLine();
  // Clearing gEcho and restoring the terminal happen under one lock, so restoreTerminal cannot
  // apply stale settings in between.
  if (restore) {
    std::lock_guard lk(gEchoMu);
    gEcho.reset();
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  }
#endif
  // With echo off the Enter key's newline is not shown either, so one is written to move off the
  // prompt line.
  writeOut(stderr, "\n");
  return line;
}

// The bar is drawn in place only outside JSON mode and when stderr is a terminal, decided once
// here.
TerminalShell::TerminalShell(bool json) : json_(json), barOnTerminal_(!json && stderrIsTerminal()) {}

// A carriage return plus the erase-to-end-of-line sequence wipes the bar; it is written only when
// the bar is on screen.
void TerminalShell::clearBarLocked() {
  if (!barShown_) return;
  writeOut(stderr, "\r\033[K");
  barShown_ = false;
}

// Setting lastPlainStep_ back to -1 lets the first report of the next plain-text progress print.
void TerminalShell::endProgress() {
  std::lock_guard lk(mu_);
  clearBarLocked();
  bar_.reset();
  lastPlainStep_ = -1;
}

// Missing or non-integer fields take their defaults, and total -1 (unknown) omits the " / total"
// part; e.g. "download", done 1536, total 1048576, rate 2048 and secondsLeft 125 give "Downloaded
// 1.5 KB / 1.0 MB  2.0 KB/s  02:05 left".
std::string progressText(const nlohmann::ordered_json& p) {
  auto num = [&](const char* k, std::int64_t dflt) {
    auto it = p.find(k);
    return it != p.end() && it->is_number_integer() ? it->get<std::int64_t>() : dflt;
  };
  std::int64_t done = num("done", 0), total = num("total", -1), rate = num("rate", 0), left = num("secondsLeft", -1);
  std::string what = p.contains("what") && p["what"].is_string() ? p["what"].get<std::string>() : "";
  std::string text = what == "transfer" ? i18n::T("传输 ", "Sent ") : what == "download" ? i18n::T("下载 ", "Downloaded ") : "";
  text += humanBytes(static_cast<double>(done));
  if (total > 0) text += " / " + humanBytes(static_cast<double>(total));
  if (rate > 0) text += "  " + humanBytes(static_cast<double>(rate)) + "/s";
  if (left > 0) text += "  " + i18n::T("剩余 " + clockText(left), clockText(left) + " left");
  return text;
}

void TerminalShell::drawProgressLocked(const nlohmann::ordered_json& p) {
  std::int64_t done = p.value("done", std::int64_t{0}), total = p.value("total", std::int64_t{-1});
  const bool complete = total > 0 && done >= total;
  std::string tail = progressText(p);
  if (barOnTerminal_) {
    std::string line = "\r\033[K";
    if (total > 0) {
      const int width = 30;
      // Capping done at total keeps an overshoot at 100%; e.g. done 3 of 4 fills 22 of 30 cells
      // and shows 75%.
      int filled = static_cast<int>(static_cast<double>(std::min(done, total)) / static_cast<double>(total) * width);
      char pct[16];
      std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(std::min(done, total) * 100 / total));
      line += "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " + pct;
    }
    writeOut(stderr, line + tail);
    barShown_ = true;
    bar_ = p;
    if (complete) {
      // The whole amount arrived: the bar stays as a line of its own.
      writeOut(stderr, "\n");
      barShown_ = false;
      bar_.reset();
    }
    return;
  }
  // Not a terminal: a plain line every tenth of the way and at the end (every
  // 10 MB when the size is unknown), never a control character.
  std::int64_t step = total > 0 ? std::min(done, total) * 10 / total : done / (10 << 20);
  if (step == lastPlainStep_) return;
  lastPlainStep_ = complete ? -1 : step;
  writeOut(stderr, tail + "\n");
}

// Draws again only when a report is stored, the bar is drawn in place, and it is currently
// cleared.
void TerminalShell::redrawBarLocked() {
  if (bar_ && barOnTerminal_ && !barShown_) drawProgressLocked(*bar_);
}

// In JSON mode a "log" payload goes under "line", an object's fields sit beside "event", and
// anything else goes under "data". In text mode, progress objects drive the bar, strings print as
// they are, and other payloads print after the event name.
void TerminalShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::lock_guard lk(mu_);
  if (json_) {
    nlohmann::ordered_json ev{{"event", name}};
    if (name == "log") ev["line"] = payload;
    else if (payload.is_object())
      for (auto& [k, v] : payload.items()) ev[k] = v;
    else ev["data"] = payload;
    // Bytes from the tablet are not UTF-8 until made so: replace, never throw.
    writeOut(stdout, ev.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return;
  }
  if (name == "progress" && payload.is_object()) {
    drawProgressLocked(payload);
    return;
  }
  clearBarLocked();
  if (payload.is_string()) writeOut(stdout, payload.get<std::string>() + "\n");
  else writeOut(stdout, std::string(name) + " " + payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  // The bar comes back below the line, so it never sits among the lines.
  redrawBarLocked();
}

// Text mode sends this to stderr, keeping it apart from the results on stdout.
void TerminalShell::note(const std::string& text) {
  std::lock_guard lk(mu_);
  if (json_) {
    nlohmann::ordered_json ev{{"event", "message"}, {"text", text}};
    writeOut(stdout, ev.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return;
  }
  clearBarLocked();
  writeOut(stderr, text + "\n");
  redrawBarLocked();
}

// Text mode drops these events.
void TerminalShell::event(const nlohmann::ordered_json& obj) {
  std::lock_guard lk(mu_);
  if (!json_) return;
  writeOut(stdout, obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// The lock is released before reading, so other threads can still print while the answer is
// awaited; end of input or any other word counts as no.
bool TerminalShell::askYesNo(const std::string& q) {
  if (!stdinIsTerminal()) return false;
  {
    std::lock_guard lk(mu_);
    clearBarLocked();
    writeOut(stderr, q + i18n::T(" [y/N] ", " [y/N] "));
  }
  auto line = readLine();
  if (!line) return false;
  return *line == "y" || *line == "Y" || *line == "yes" || *line == "Yes" || *line == "是";
}

// An answer may be a button's number or its exact label, e.g. "2" picks the second button. An
// empty line gives the default, and end of input or an unknown answer gives cancelButton.
core::Result<std::string> TerminalShell::question(const app::QuestionDialog& q) {
  if (!stdinIsTerminal())
    return core::fail(core::errorT("没有终端可以提问", "no terminal to ask the question on"));
  {
    std::lock_guard lk(mu_);
    clearBarLocked();
    std::string text = q.title + "\n" + q.message + "\n";
    for (size_t i = 0; i < q.buttons.size(); ++i) text += "  " + std::to_string(i + 1) + ") " + q.buttons[i] + "\n";
    text += i18n::T("选择 (默认: ", "Choose (default: ") + q.defaultButton + "): ";
    writeOut(stderr, text);
  }
  auto line = readLine();
  if (!line) return q.cancelButton;
  if (line->empty()) return q.defaultButton;
  for (size_t i = 0; i < q.buttons.size(); ++i)
    if (*line == std::to_string(i + 1) || *line == q.buttons[i]) return q.buttons[i];
  return q.cancelButton;
}

// The title and filters are ignored; with no files this returns an empty string, not an error.
core::Result<std::string> TerminalShell::openFile(const std::string&, const std::vector<app::FileFilter>&) {
  return files_.empty() ? std::string() : files_.front();
}

core::Result<std::vector<std::string>> TerminalShell::openFiles(const std::string&,
                                                               const std::vector<app::FileFilter>&) {
  return files_;
}

core::Status TerminalShell::openFolder(const std::string& path) {
  note(path);
  return {};
}

}  // namespace cli
