#pragma once
// The command line's window: events go to the terminal (or as JSON lines),
// questions are asked on the terminal, files come from the arguments.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace cli {

// Whether standard input / standard error are interactive terminals.
bool stdinIsTerminal();
bool stderrIsTerminal();
bool stdoutIsTerminal();

// Reads one line from the terminal without showing it; nothing when there is no
// terminal or the input ended.
std::optional<std::string> readSecretLine(const std::string& prompt);
// Gives the terminal its echo back if a secret prompt is open (before leaving
// abruptly).
void restoreTerminal();
// Reads one line from standard input (the line feed and a carriage return cut off).
std::optional<std::string> readLine();

// A progress event's figures in words: what moves, bytes of total, rate, time left.
std::string progressText(const nlohmann::ordered_json& progress);

class TerminalShell : public app::Shell {
 public:
  // json: one object per line on standard output for every event.
  explicit TerminalShell(bool json);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  // Asks on the terminal; an error (a refusal) when there is none.
  core::Result<std::string> question(const app::QuestionDialog& q) override;
  // The files named on the command line, given by setFiles.
  core::Result<std::string> openFile(const std::string& title, const std::vector<app::FileFilter>& filters) override;
  core::Result<std::vector<std::string>> openFiles(const std::string& title,
                                                  const std::vector<app::FileFilter>& filters) override;
  // Prints the folder instead of starting a file manager.
  core::Status openFolder(const std::string& path) override;

  void setFiles(std::vector<std::string> files) { files_ = std::move(files); }
  bool json() const { return json_; }

  // A message of the program itself (not an audit line): to standard error, or a
  // "message" event in JSON mode.
  void note(const std::string& text);
  // Any other JSON event (connection state, the result), one line, whole.
  void event(const nlohmann::ordered_json& obj);
  // A yes/no question on the terminal; false without one.
  bool askYesNo(const std::string& question);
  // Ends a progress bar on screen, so what follows starts on a clean line.
  void endProgress();

 private:
  void clearBarLocked();
  void drawProgressLocked(const nlohmann::ordered_json& progress);
  void redrawBarLocked();

  bool json_;
  bool barOnTerminal_;
  std::mutex mu_;  // one line at a time, bar and lines in order
  std::vector<std::string> files_;
  bool barShown_ = false;
  std::optional<nlohmann::ordered_json> bar_;  // the last report of a bar not yet ended
  std::int64_t lastPlainStep_ = -1;
};

}  // namespace cli
