#pragma once
// Serves the page's files from the program's own resources under app://veyra/, so
// nothing is read from disk or the network and ES modules load like on a web server.
#include <QWebEngineUrlSchemeHandler>

namespace ui {

class PageScheme : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  static void registerScheme();  // before the application object exists
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace ui
