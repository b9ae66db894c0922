// The window: one web view showing the page, one application object bound to it.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#ifndef _WIN32
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "app/app.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "ui/bridge.h"
#include "ui/nodrops.h"
#include "ui/ownpage.h"
#include "ui/qtshell.h"
#include "ui/scheme.h"

namespace {

// A session ending (logout, shutdown, kill) asks politely with SIGTERM or SIGINT:
// close the window as if the user had, so the shutdown hook closes the connection
// and the log, and the page's storage is written out.
#ifndef _WIN32
int quitPipe[2] = {-1, -1};
void onQuitSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(quitPipe[1], &c, 1);
}
void quitOnSignals(QApplication& qapp) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitPipe) != 0) return;
  auto* n = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &qapp);
  QObject::connect(n, &QSocketNotifier::activated, &qapp, [&qapp] { qapp.quit(); });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}
#else
void quitOnSignals(QApplication&) {}
#endif

// The web view draws through Qt Quick. On X11 without a GPU (a software OpenGL
// such as llvmpipe, or none at all) its frames went into the window's OpenGL
// composition but never reached the screen until the window was resized: the
// window stayed one flat colour. There the software scene graph draws instead;
// a real GPU keeps the accelerated path, and a backend the user chose is kept.
#if defined(Q_OS_LINUX)
bool userChoseBackend() {
  return qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
}

// A machine with no GPU device at all (a virtual machine, a virtual X server)
// can only have Mesa's software OpenGL, which the window does not use: there
// Qt is told not to load OpenGL, which saves about a sixth of the start-up.
bool noGpuDevice() {
  std::error_code ec;
  if (std::filesystem::exists("/dev/nvidiactl", ec)) return false;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("card") || name.starts_with("renderD")) return false;
  }
  return true;
}
#endif

// Before QApplication: returns whether the software scene graph is already settled.
bool skipOpenGlWithoutGpu() {
#if defined(Q_OS_LINUX)
  if (userChoseBackend() || qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION") || !noGpuDevice()) return false;
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  return true;
#else
  return false;
#endif
}

void chooseSceneGraph(bool softwareSettled) {
#if defined(Q_OS_LINUX)
  if (softwareSettled) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return;
  }
  if (userChoseBackend()) return;
  bool software = true;
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext gl;
  if (surface.isValid() && gl.create() && gl.makeCurrent(&surface)) {
    const auto* r = reinterpret_cast<const char*>(gl.functions()->glGetString(GL_RENDERER));
    QString renderer = QString::fromLatin1(r ? r : "").toLower();
    software = renderer.isEmpty();
    for (const char* soft : {"llvmpipe", "softpipe", "software rasterizer", "swiftshader", "swrast"})
      if (renderer.contains(QLatin1String(soft))) software = true;
    gl.doneCurrent();
  }
  if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#else
  (void)softwareSettled;
#endif
}

// The page's local storage survives restarts in the configuration folder.
QString storageDir() {
  std::string base = platform::configDir();
  if (base.empty()) base = platform::tempDir();
  return QString::fromStdString((std::filesystem::path(base) / "veyra-assistant" / "webdata").string());
}

int run(int argc, char** argv) {
  ui::PageScheme::registerScheme();
  const bool softwareSettled = skipOpenGlWithoutGpu();
  QApplication qapp(argc, argv);
  qapp.setApplicationName("veyra-assistant");
  // Ties the window to the installed menu entry (its icon and name on Wayland docks).
  QGuiApplication::setDesktopFileName(QStringLiteral("org.veyra_assistant.VeyraAssistant"));
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/icons/veyra-assistant-%1.png").arg(size));
  qapp.setWindowIcon(icon);
  quitOnSignals(qapp);
  chooseSceneGraph(softwareSettled);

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

  auto* page = new ui::OwnPage(profile, &view);
  page->setBackgroundColor(QColor(250, 250, 248, 1));
  auto* settings = page->settings();
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  // The page needs no file of the user's and no address outside its own.
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  view.setAcceptDrops(false);
  qapp.installEventFilter(new ui::NoDrops(&view));

  auto* bridge = new ui::Bridge(&view);
  bridge->setPageCheck([page] { return page->showsOwnPage(); });
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("backend"), bridge);
  page->setWebChannel(channel);
  QObject::connect(bridge, &ui::Bridge::titleRequested, &view, [&view](const QString& t) { view.setWindowTitle(t); });

  ui::QtShell shell(&view, bridge);
  app::Options options;
  // The build for whole-program tests fetches releases from a server on the
  // test's own loopback and trusts the test's authority; the product sets neither.
#ifdef VEYRA_CN_MIRROR_OVERRIDE
  options.build.cnMirror = VEYRA_CN_MIRROR_OVERRIDE;
#endif
#ifdef VEYRA_CA_FILE
  options.caFile = VEYRA_CA_FILE;
#endif
  app::App application(shell, std::move(options));
  bridge->setApp(&application);
  QObject::connect(page, &ui::OwnPage::navigationRefused, &view, [&application](const QUrl& url) {
    QString shown = url.toString(QUrl::RemoveUserInfo);
    if (shown.size() > 200) shown = shown.left(200) + QStringLiteral("…");
    application.log(i18n::T("窗口拒绝打开 ", "The window refused to open ") + shown.toStdString());
  });

  auto [appCtx, cancelApp] = core::Context::withCancel(core::Context::background());
  application.startup(appCtx);
  // Every wait and remote command of the run ends with the window; the calls
  // still running are waited for (the keychain's own limit is 10 s).
  int stuck = 0;
  QObject::connect(&qapp, &QApplication::aboutToQuit, [&, cancel = cancelApp] {
    stuck = ui::closeWindow(*bridge, shell, application, cancel, 15000);
  });

  view.setPage(page);
  page->load(QUrl(QStringLiteral("app://veyra/index.html")));
  view.show();
  int rc = qapp.exec();
  // The page goes before its profile, which then writes its storage out.
  view.setPage(nullptr);
  delete page;
  delete profile;
  if (stuck > 0 || bridge->running() > 0) {
    // A call that ignored the end of the context (a name look-up in the system's
    // resolver) still uses the application, the window interface and the bridge:
    // the process ends without taking them down under it. The log is closed.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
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
