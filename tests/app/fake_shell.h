#pragma once
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/shell.h"

namespace apptest {

// Records what the application shows the user; answers dialogs as told.
class FakeShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu);
    events.push_back({std::string(event), payload});
  }
  core::Result<std::string> question(const app::QuestionDialog& q) override {
    std::chrono::milliseconds wait;
    {
      std::lock_guard lk(mu);
      questions.push_back(q);
      wait = answerAfter;
    }
    std::this_thread::sleep_for(wait);  // a user who reads before answering
    std::lock_guard lk(mu);
    if (questionFails) return core::fail(core::Error("dialog failed"));
    if (answerFirstButton && !q.buttons.empty()) return q.buttons.front();
    return answer;
  }
  core::Result<std::string> openFile(const std::string& title, const std::vector<app::FileFilter>& f) override {
    std::lock_guard lk(mu);
    fileTitles.push_back(title);
    filters = f;
    return chosenFile;
  }
  core::Result<std::vector<std::string>> openFiles(const std::string& title,
                                                  const std::vector<app::FileFilter>& f) override {
    std::lock_guard lk(mu);
    fileTitles.push_back(title);
    filters = f;
    return chosenFiles;
  }
  core::Status openFolder(const std::string& path) override {
    std::lock_guard lk(mu);
    folders.push_back(path);
    if (folderFails) return core::fail(core::Error("exec: \"xdg-open\": not found"));
    return {};
  }

  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.name == "log") out.push_back(e.payload.get<std::string>());
    return out;
  }

  // The log lines once there are at least n of them, or when limit is over
  // (work that logs from a thread of its own, such as saving a password).
  std::vector<std::string> logLinesAtLeast(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto lines = logLines();
      if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Whether a log line holding text arrives before limit is over.
  bool waitLogContaining(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : logLines())
        if (l.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::mutex mu;
  std::vector<Event> events;
  std::vector<app::QuestionDialog> questions;
  std::vector<std::string> fileTitles, folders;
  std::vector<app::FileFilter> filters;
  std::string answer;
  bool answerFirstButton = false;
  std::chrono::milliseconds answerAfter{0};
  bool questionFails = false;
  bool folderFails = false;
  std::string chosenFile;
  std::vector<std::string> chosenFiles;
};

}  // namespace apptest
