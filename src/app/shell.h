#pragma once
// What the application object needs from its window. The Qt window implements it;
// tests implement a fake, so every operation of App runs without a window.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace app {

struct FileFilter {
  std::string name;                   // "Veyra bundle (*.zip)"
  std::vector<std::string> patterns;  // {"*.zip"}
};

struct QuestionDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers a named event to the page; callable from any thread, never blocks long.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // A native question dialog; the label of the button pressed, or an error.
  virtual core::Result<std::string> question(const QuestionDialog& q) = 0;
  // Native file choosers; an empty path / empty list when the user cancels.
  virtual core::Result<std::string> openFile(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  virtual core::Result<std::vector<std::string>> openFiles(const std::string& title,
                                                          const std::vector<FileFilter>& filters) = 0;
  // Shows a folder in the desktop's file manager; returns once it was started.
  virtual core::Status openFolder(const std::string& path) = 0;
};

}  // namespace app
