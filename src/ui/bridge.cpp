#include "ui/bridge.h"

#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "core/text.h"

namespace ui {

std::string pageJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString pageText(std::string_view text) { return QString::fromStdString(core::validUtf8(text)); }

Bridge::Bridge(QObject* parent) : QObject(parent) {}

void Bridge::sendEvent(std::string_view eventName, const nlohmann::ordered_json& payload) {
  QString name = pageText(eventName);
  QString payloadJson = QString::fromStdString(pageJson(payload));
  QMetaObject::invokeMethod(
      this,
      [this, name, payloadJson] {
        if (pageReady_) {
          Q_EMIT event(name, payloadJson);
        } else if (held_.size() < 10000) {
          held_.append({name, payloadJson});
        }
      },
      Qt::QueuedConnection);
}

void Bridge::ready() {
  pageReady_ = true;
  auto held = std::move(held_);
  held_.clear();
  for (const auto& [name, payload] : held) Q_EMIT event(name, payload);
}

void Bridge::call(int id, const QString& name, const QString& argsJson) {
  if (!app_) return;
  running_++;
  std::thread([this, id, name = name.toStdString(), argsText = argsJson.toStdString()] {
    bool ok = false;
    QString p;
    nlohmann::ordered_json args = nlohmann::ordered_json::parse(argsText, nullptr, false);
    if (args.is_discarded()) {
      p = QStringLiteral("invalid arguments");
    } else {
      auto r = app::dispatch(*app_, name, args);
      ok = r.has_value();
      p = ok ? QString::fromStdString(pageJson(*r)) : pageText(r.error().text());
    }
    QMetaObject::invokeMethod(this, [this, id, ok, p] { Q_EMIT finished(id, ok, p); }, Qt::QueuedConnection);
    running_--;
  }).detach();
}

void Bridge::setTitle(const QString& title) { Q_EMIT titleRequested(title); }

void Bridge::drain(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running_.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace ui
