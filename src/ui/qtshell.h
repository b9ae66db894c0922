#pragma once
// The Qt side of the window interface: dialogs on the GUI thread, events to the page
// through the bridge, folders through the desktop.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>

#include "app/shell.h"

namespace ui {

class Bridge;

class QtShell : public app::Shell {
 public:
  QtShell(QWidget* window, Bridge* bridge);
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  core::Result<std::string> question(const app::QuestionDialog& q) override;
  core::Result<std::string> openFile(const std::string& title, const std::vector<app::FileFilter>& filters) override;
  core::Result<std::vector<std::string>> openFiles(const std::string& title,
                                                  const std::vector<app::FileFilter>& filters) override;
  core::Status openFolder(const std::string& path) override;
  // The window is closing: dialogs are refused from now on, an open one closes.
  void close();

 private:
  std::atomic<bool> closing_{false};
  QPointer<QWidget> window_;
  QPointer<Bridge> bridge_;
};

}  // namespace ui
