#pragma once
// The one object the page sees over the web channel. call() runs each operation on
// a thread of its own, so a slow call never blocks the window or another call.
#include <QObject>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace app {
class App;
}

namespace ui {

// Every text bound for the page passes here: JSON with each byte that is not
// UTF-8 replaced, so a file name or a device line in another encoding shows as
// U+FFFD instead of ending the program.
std::string pageJson(const nlohmann::ordered_json& value);
QString pageText(std::string_view text);

class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(QObject* parent = nullptr);
  void setApp(app::App* a);
  // GUI thread: whether the window shows the program's own page now. While it
  // does not, calls get no answer and events are not sent: whatever page is
  // there learns nothing and reaches nothing.
  void setPageCheck(std::function<bool()> ownPage);
  // Safe from any thread: the signal is sent from the GUI thread.
  void sendEvent(std::string_view name, const nlohmann::ordered_json& payload);
  // Refuses calls from now on and waits up to timeoutMs for those still running,
  // running the GUI thread's events meanwhile (a call may wait on a dialog).
  // Returns how many are still running.
  int finishCalls(int timeoutMs);
  int running() const;

 public Q_SLOTS:
  void call(int id, const QString& name, const QString& argsJson);
  void setTitle(const QString& title);
  // The page has hooked its listeners: events held back until now are delivered.
  void ready();

 Q_SIGNALS:
  void finished(int id, bool ok, const QString& payload);
  void event(const QString& name, const QString& payload);
  void titleRequested(const QString& title);

 private:
  app::App* app_ = nullptr;
  mutable std::mutex callsMu_;
  std::condition_variable callsDone_;
  int running_ = 0;
  bool closing_ = false;
  // GUI thread only. Lines logged while the page is still loading (the start line
  // above all) wait here instead of being lost.
  bool pageReady_ = false;
  std::function<bool()> ownPage_;
  bool ownPage() const { return !ownPage_ || ownPage_(); }
  QList<QPair<QString, QString>> held_;
};

class QtShell;

// Closing the window with calls in flight: questions are refused, the application
// context ends (every wait and remote command with it), the calls are waited for
// up to timeoutMs, then the application shuts down. Returns the calls still
// running, which must find the bridge, the window interface and app in place.
int closeWindow(Bridge& bridge, QtShell& shell, app::App& app, const std::function<void()>& cancelApp, int timeoutMs);

}  // namespace ui
