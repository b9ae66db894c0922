// The window: one web view showing the page, one application object bound to it.
#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstdio>
#include <filesystem>

#include "app/app.h"
#include "platform/platform.h"
#include "ui/bridge.h"
#include "ui/qtshell.h"
#include "ui/scheme.h"

namespace {

// The page's local storage survives restarts in the configuration folder.
QString storageDir() {
  std::string base = platform::configDir();
  if (base.empty()) base = platform::tempDir();
  return QString::fromStdString((std::filesystem::path(base) / "veyra-assistant" / "webdata").string());
}

int run(int argc, char** argv) {
  ui::PageScheme::registerScheme();
  QApplication qapp(argc, argv);
  qapp.setApplicationName("veyra-assistant");

  QWebEngineView view;
  view.setWindowTitle(QStringLiteral("Veyra助手"));
  view.resize(1040, 800);
  view.setMinimumSize(760, 600);
  QPalette pal = view.palette();
  pal.setColor(QPalette::Window, QColor(250, 250, 248));
  view.setPalette(pal);

  auto* profile = new QWebEngineProfile(QStringLiteral("veyra-assistant"), &view);
  profile->setPersistentStoragePath(storageDir());
  profile->setCachePath(storageDir() + "/cache");
  auto* scheme = new ui::PageScheme(profile);
  profile->installUrlSchemeHandler("app", scheme);

  auto* page = new QWebEnginePage(profile, &view);
  page->setBackgroundColor(QColor(250, 250, 248, 1));
  page->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);

  auto* bridge = new ui::Bridge(&view);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("backend"), bridge);
  page->setWebChannel(channel);
  QObject::connect(bridge, &ui::Bridge::titleRequested, &view, [&view](const QString& t) { view.setWindowTitle(t); });

  ui::QtShell shell(&view, bridge);
  app::App application(shell);
  bridge->setApp(&application);

  auto [appCtx, cancelApp] = core::Context::withCancel(core::Context::background());
  application.startup(appCtx);
  QObject::connect(&qapp, &QApplication::aboutToQuit, [&, cancel = cancelApp] {
    cancel();  // every wait and remote command of the run ends with the window
    bridge->drain(3000);
    application.shutdown();
  });

  view.setPage(page);
  page->load(QUrl(QStringLiteral("app://veyra/index.html")));
  view.show();
  int rc = qapp.exec();
  bridge->setApp(nullptr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  if (rc != 0) {
    std::fprintf(stderr, "Error: the window ended with status %d\n", rc);
    return rc;
  }
  return 0;
}
