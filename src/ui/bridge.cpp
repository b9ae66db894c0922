/*
 * Carries the page's calls and the application's events across threads. Events from any thread are
 * queued to the bridge's thread, held until ready() while the page loads, and dropped while a
 * foreign page is shown. Each call runs on a detached thread, counted in running_ under callsMu_,
 * and posts its answer back as a queued finished signal. finishCalls sets closing_ under the same
 * lock, so later calls are refused and earlier ones are waited for.
 */
#include "ui/bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/bindings.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "ui/qtshell.h"

namespace ui {

std::string pageJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString pageText(std::string_view text) { return QString::fromStdString(core::validUtf8(text)); }

Bridge::Bridge(QObject* parent) : QObject(parent) {}

void Bridge::sendEvent(std::string_view eventName, const nlohmann::ordered_json& payload) {
  QString name = pageText(eventName);
  QString payloadJson = QString::fromStdString(pageJson(payload));
  // Both strings are converted on the caller's thread; pageReady_ and held_ are touched only
  // inside the queued lambda.
  QMetaObject::invokeMethod(
      this,
      [this, name, payloadJson] {
        if (pageReady_) {
          if (ownPage()) Q_EMIT event(name, payloadJson);
        } else if (held_.size() < 10000) {
          held_.append({name, payloadJson});
        }
      },
      Qt::QueuedConnection);
}

void Bridge::setApp(app::App* a) {
  std::lock_guard lk(callsMu_);
  app_ = a;
}

void Bridge::setPageCheck(std::function<bool()> ownPage) { ownPage_ = std::move(ownPage); }

void Bridge::ready() {
  if (!ownPage()) return;
  pageReady_ = true;
  auto held = std::move(held_);
  // The clear leaves held_ empty whatever state the move left it in.
  held_.clear();
  for (const auto& [name, payload] : held) Q_EMIT event(name, payload);
}

void Bridge::call(int id, const QString& name, const QString& argsJson) {
  if (!ownPage()) return;
  app::App* a = nullptr;
  {
    std::lock_guard lk(callsMu_);
    // Checking closing_ and counting the call under one lock means finishCalls sees every call
    // that got past this point.
    a = closing_ ? nullptr : app_;
    if (a) running_++;
  }
  if (!a) {
    Q_EMIT finished(id, false, QStringLiteral("the program is closing"));
    return;
  }
  std::thread([this, a, id, name = name.toStdString(), argsText = argsJson.toStdString()] {
    bool ok = false;
    QString p;
    // Exceptions are off, so malformed JSON yields a discarded value instead of throwing on the
    // worker.
    nlohmann::ordered_json args = nlohmann::ordered_json::parse(argsText, nullptr, false);
    if (args.is_discarded()) {
      p = QStringLiteral("invalid arguments");
    } else {
      auto r = app::dispatch(*a, name, args);
      ok = r.has_value();
      // Success sends the result as JSON text; failure sends the error's plain text with ok false.
      p = ok ? QString::fromStdString(pageJson(*r)) : pageText(r.error().text());
    }
    QMetaObject::invokeMethod(
        this,
        [this, id, ok, p] {
          // The page may have gone since the call came.
          if (ownPage()) Q_EMIT finished(id, ok, p);
        },
        Qt::QueuedConnection);
    // The last touch of the bridge: after this the window may go.
    std::lock_guard lk(callsMu_);
    // This runs after the answer is queued, so finishCalls cannot report the call done before its
    // answer exists.
    running_--;
    callsDone_.notify_all();
  }).detach();
}

void Bridge::setTitle(const QString& title) {
  if (ownPage()) Q_EMIT titleRequested(title);
}

int Bridge::running() const {
  std::lock_guard lk(callsMu_);
  return running_;
}

int Bridge::finishCalls(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lk(callsMu_);
  closing_ = true;
  // The 20 ms slices check both the deadline and the GUI events; with 15000 ms the wait ends at
  // most about one slice late.
  while (running_ > 0 && std::chrono::steady_clock::now() < until) {
    callsDone_.wait_for(lk, std::chrono::milliseconds(20));
    // A call may wait for the GUI thread (a dialog, a queued event): let it run.
    lk.unlock();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    lk.lock();
  }
  return running_;
}

int closeWindow(Bridge& bridge, QtShell& shell, app::App& app, const std::function<void()>& cancelApp,
                int timeoutMs) {
  // Order matters: dialogs are refused first, then cancelling ends the waits, so the calls can
  // finish within timeoutMs before shutdown.
  shell.close();
  cancelApp();
  int left = bridge.finishCalls(timeoutMs);
  if (left > 0)
    app.log(core::format(i18n::T("关闭窗口时还有 %d 个操作没有结束", "%d operations still running as the window closes"),
                         left));
  app.shutdown();
  return left;
}

}  // namespace ui
