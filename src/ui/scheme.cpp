#include "ui/scheme.h"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace ui {

void PageScheme::registerScheme() {
  QWebEngineUrlScheme s("app");
  s.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so the page counts as a secure context; CORS-enabled, so its ES
  // modules load. No local access: the page reads no file of the user's.
  s.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(s);
}

namespace {
QByteArray mimeFor(const QString& path) {
  if (path.endsWith(".html")) return "text/html";
  if (path.endsWith(".js")) return "text/javascript";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".woff2")) return "font/woff2";
  if (path.endsWith(".svg")) return "image/svg+xml";
  if (path.endsWith(".png")) return "image/png";
  return "application/octet-stream";
}
}  // namespace

void PageScheme::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestUrl().host() != QLatin1String("veyra")) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  QString path = job->requestUrl().path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  if (path.contains("..")) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  // The channel's own script ships inside Qt.
  QString res = path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js") : ":/web" + path;
  QFile f(res);
  if (!f.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buf = new QBuffer(job);
  buf->setData(f.readAll());
  buf->open(QIODevice::ReadOnly);
  job->reply(mimeFor(path), buf);
}

}  // namespace ui
