/*
 * Accepts a navigation only to the program's own address, signalling the refused address
 * otherwise.
 */
#include "ui/ownpage.h"

namespace ui {

bool isOwnUrl(const QUrl& url) {
  // With user info or a port the address is refused even on the right host.
  return url.isValid() && url.scheme() == QLatin1String("app") && url.host() == QLatin1String("veyra") &&
         url.userInfo().isEmpty() && url.port() == -1;
}

OwnPage::OwnPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool OwnPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (isOwnUrl(url)) return true;
  Q_EMIT navigationRefused(url);
  return false;
}

}  // namespace ui
