#pragma once
// The one object the page sees over the web channel. call() runs each operation on
// a thread of its own, so a slow call never blocks the window or another call.
#include <QObject>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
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
  void setApp(app::App* a) { app_ = a; }
  // Safe from any thread: the signal is sent from the GUI thread.
  void sendEvent(std::string_view name, const nlohmann::ordered_json& payload);
  // Waits for calls still running (they see the application context end first).
  void drain(int timeoutMs);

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
  std::atomic<int> running_{0};
  // GUI thread only. Lines logged while the page is still loading (the start line
  // above all) wait here instead of being lost.
  bool pageReady_ = false;
  QList<QPair<QString, QString>> held_;
};

}  // namespace ui
