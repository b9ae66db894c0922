/*
 * Implements the window interface with Qt dialogs that must run on the GUI thread. A worker thread
 * calling a dialog blocks in onGuiThread until the dialog returns. closing_ is atomic because
 * close() and the dialog methods run on different threads; QPointer members turn null if the
 * window or bridge is destroyed.
 */
#include "ui/qtshell.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include "platform/platform.h"
#include "ui/bridge.h"

namespace ui {
namespace {

// Dialogs belong to the GUI thread; operations run on worker threads and wait.
template <class F>
void onGuiThread(F&& f) {
  // Already on the GUI thread a blocking queued call would deadlock, so the function runs
  // directly.
  if (QThread::currentThread() == qApp->thread()) {
    f();
    return;
  }
  // The worker blocks until the lambda has run, so its by-reference captures stay valid.
  QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

QString filterText(const std::vector<app::FileFilter>& filters) {
  QStringList parts;
  for (const auto& f : filters) {
    QStringList pats;
    for (const auto& p : f.patterns) pats << QString::fromStdString(p);
    QString name = QString::fromStdString(f.name);
    // "Name (*.zip)" unless the name already shows its patterns.
    parts << (name.contains('(') ? name : name + " (" + pats.join(' ') + ")");
  }
  // ";;" is the separator QFileDialog expects between filters.
  return parts.join(";;");
}

}  // namespace

QtShell::QtShell(QWidget* window, Bridge* bridge) : window_(window), bridge_(bridge) {}

void QtShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (bridge_) bridge_->sendEvent(event, payload);
}

void QtShell::close() { closing_ = true; }

core::Result<std::string> QtShell::question(const app::QuestionDialog& q) {
  std::string answer;
  bool shown = false;
  // closing_ is checked again on the GUI thread, since close() may come while this worker waits
  // for its turn.
  if (closing_) return core::fail(core::Error("the window is closing"));
  onGuiThread([&] {
    if (!window_ || closing_) return;
    // Parented to the top-level window and modal: the page takes no clicks while
    // a question is open.
    QMessageBox box(QMessageBox::Question, QString::fromStdString(q.title), QString::fromStdString(q.message),
                    QMessageBox::NoButton, window_->window());
    box.setWindowModality(Qt::ApplicationModal);
    // Texts may carry names from the tablet or a bundle: shown as written, never as markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* def = nullptr;
    QPushButton* esc = nullptr;
    for (const auto& label : q.buttons) {
      // A label equal to cancelButton gets RejectRole and becomes the Escape button; with
      // duplicate labels the last match wins.
      bool isCancel = label == q.cancelButton;
      auto* b = box.addButton(QString::fromStdString(label), isCancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
      if (label == q.defaultButton) def = b;
      if (isCancel) esc = b;
    }
    if (def) box.setDefaultButton(def);
    if (esc) box.setEscapeButton(esc);
    box.exec();
    shown = true;
    // The answer is the clicked button's label, empty if none was clicked.
    if (auto* clicked = qobject_cast<QPushButton*>(box.clickedButton())) answer = clicked->text().toStdString();
  });
  // Not shown because the window is gone or closing, which is an error rather than an empty
  // answer.
  if (!shown) return core::fail(core::Error("the window is gone"));
  return answer;
}

core::Result<std::string> QtShell::openFile(const std::string& title, const std::vector<app::FileFilter>& filters) {
  QString path;
  // While closing, the result is an empty path, the same as a cancelled dialog.
  if (closing_) return std::string();
  onGuiThread([&] {
    path = QFileDialog::getOpenFileName(window_, QString::fromStdString(title), QString(), filterText(filters));
  });
  return path.toStdString();
}

core::Result<std::vector<std::string>> QtShell::openFiles(const std::string& title,
                                                         const std::vector<app::FileFilter>& filters) {
  QStringList paths;
  if (closing_) return std::vector<std::string>{};
  onGuiThread([&] {
    paths = QFileDialog::getOpenFileNames(window_, QString::fromStdString(title), QString(), filterText(filters));
  });
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.toStdString());
  return out;
}

// Runs on the caller's thread; no dialog is involved.
core::Status QtShell::openFolder(const std::string& path) { return platform::openInFileManager(path); }

}  // namespace ui
