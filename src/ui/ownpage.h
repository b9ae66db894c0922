#pragma once
// The window's page keeps to the program's own files: a navigation anywhere else
// (a link, a script setting location, a dropped file) is refused, so a stray page
// never gets the application object.
#include <QObject>
#include <QUrl>
#include <QWebEnginePage>

namespace ui {

// app://veyra/…, the only place the page may show.
bool isOwnUrl(const QUrl& url);

class OwnPage : public QWebEnginePage {
  Q_OBJECT
 public:
  OwnPage(QWebEngineProfile* profile, QObject* parent);
  // Whether the page shows the program's own document now.
  bool showsOwnPage() const { return isOwnUrl(url()); }

 Q_SIGNALS:
  void navigationRefused(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};

}  // namespace ui
