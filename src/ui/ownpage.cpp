#include "ui/ownpage.h"

#include <QEvent>
#include <QWidget>

namespace ui {

bool isOwnUrl(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("app") && url.host() == QLatin1String("veyra") &&
         url.userInfo().isEmpty() && url.port() == -1;
}

OwnPage::OwnPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool OwnPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (isOwnUrl(url)) return true;
  Q_EMIT navigationRefused(url);
  return false;
}

NoDrops::NoDrops(QWidget* window) : QObject(window), window_(window) {}

bool NoDrops::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      if (auto* w = qobject_cast<QWidget*>(watched); w && (w == window_ || window_->isAncestorOf(w))) {
        event->ignore();
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace ui
