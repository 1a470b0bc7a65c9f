// The main window on Qt WebEngine: creating it on the client's page, placing
// it and keeping its place, the UI thread's queue, showing and quitting.
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QPixmap>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "cmd/quelt-client/app_icon.h"
#include "cmd/quelt-client/desktop.h"
#include "cmd/quelt-client/dispatch_queue.h"
#include "cmd/quelt-client/origin.h"
#include "cmd/quelt-client/placement.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/sticky_qt.h"
#include "internal/base/paths.h"
#include "internal/window/window.h"

namespace quelt::shell {

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 880;

// The shell's settings of the web view: where its data lives, why the
// engine could not be used (empty when it could), and whether focus goes into
// the page as soon as it exists.
struct Chromium {
  std::string DataPath;
  std::string failure;
  bool focusOnInit = true;
};

DispatchQueue queue;
QObject* waker = nullptr;           // lives on the UI thread until the process ends
std::atomic<bool> loopRunning{false};
std::atomic<bool> windowVisible{false};
QWidget* mainWindow = nullptr;      // UI thread only

QWebEngineProfile* profile = nullptr;  // UI thread only

void endLoop();

// The window: closing hides it while the tray icon exists, otherwise ends
// the client; focus goes into the page whenever it is activated.
class MainView : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (trayInstalled()) {
      e->ignore();
      hide();
      return;
    }
    // Without a tray closing ends the client, the notes saving first.
    e->accept();
    endLoop();
  }
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
        QTimer::singleShot(0, this, [this] { windowVisible = isVisible() && !isMinimized(); });
        break;
      case QEvent::WindowActivate:
        if (focusProxy()) focusProxy()->setFocus();
        setFocus();
        break;
      default:
        break;
    }
    return QWebEngineView::event(e);
  }
};

std::vector<Screen> screensOf() {
  std::vector<Screen> out;
  for (QScreen* s : QGuiApplication::screens()) {
    QRect g = s->geometry(), w = s->availableGeometry();
    out.push_back({{g.x(), g.y(), g.width(), g.height()}, {w.x(), w.y(), w.width(), w.height()}});
  }
  return out;
}

void placeWindow(QWidget* w) {
  QRect frame = w->frameGeometry();
  std::optional<Rect> primary;
  if (QScreen* p = QGuiApplication::primaryScreen()) {
    QRect a = p->availableGeometry();
    primary = Rect{a.x(), a.y(), a.width(), a.height()};
  }
  auto place = PlaceWindow(window::Load(), frame.width(), frame.height(), screensOf(), primary);
  if (place) w->move(place->X, place->Y);
}

// Once a second: a new top-left corner of the shown window is saved.
void watchWindowPos(QWidget* w) {
  auto last = std::make_shared<window::Pos>(window::Load().value_or(window::Pos{}));
  auto* timer = new QTimer(w);
  QObject::connect(timer, &QTimer::timeout, w, [w, last] {
    if (!w->isVisible() || w->isMinimized()) return;
    QPoint p = w->pos();
    if (p.x() < kMinUsable || p.y() < kMinUsable) return;
    window::Pos now{p.x(), p.y()};
    if (now == *last) return;
    *last = now;
    (void)window::Save(now);
  });
  timer->start(1000);
}

// The engine's helper program and resources; without them the engine would
// abort the process instead of failing.
std::string engineMissing() {
  const char* helper = getenv("QTWEBENGINEPROCESS_PATH");
  QString path = helper && *helper ? QString::fromLocal8Bit(helper)
                                   : QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
  if (!QFileInfo(path).isExecutable()) return "no " + path.toStdString();
  QString resources = QLibraryInfo::path(QLibraryInfo::DataPath) + "/resources/qtwebengine_resources.pak";
  if (!QFileInfo::exists(resources)) return "no " + resources.toStdString();
  return "";
}

QIcon appIcon() {
  QIcon icon = QIcon::fromTheme("quelt-client");
  if (!icon.isNull()) return icon;
  QPixmap pm;
  auto png = AppIconPNG();
  pm.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG");
  return QIcon(pm);
}

// The notes save first; the loop ends once they answered or their time ran out.
void endLoop() {
  notesBeforeQuit([] {
    removeTray();
    // exit, not quit: quit asks every window to close first, and a note
    // window only closes once its page has saved.
    QCoreApplication::exit(0);
  });
}

}  // namespace

namespace {
// A page that stays on one origin and answers permission requests itself:
// when devices are allowed, the microphone (the softphone) and the camera (the
// vault's QR reader) for its own origin; nothing else.
class OriginPage : public QWebEnginePage {
 public:
  OriginPage(QWebEngineProfile* profile, std::string origin, bool devices, QObject* parent)
      : QWebEnginePage(profile, parent), origin_(std::move(origin)) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this, devices](const QUrl& securityOrigin, Feature feature) {
              bool own = WithinOrigin(securityOrigin.toString(QUrl::FullyEncoded).toStdString(), origin_) ||
                         securityOrigin.toString(QUrl::FullyEncoded).toStdString() == origin_;
              bool grant = devices && own && (feature == MediaAudioCapture || feature == MediaVideoCapture);
              setFeaturePermission(securityOrigin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
            });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return WithinOrigin(url.toString(QUrl::FullyEncoded).toStdString(), origin_);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  std::string origin_;
};
}  // namespace

QWebEnginePage* newOriginPage(QWebEngineProfile* profile, const std::string& origin, bool devices, QObject* parent) {
  return new OriginPage(profile, origin, devices, parent);
}

std::string dataPath() {
  auto [dir, err] = LocalAppData();
  if (err || dir.empty()) return "";
  return JoinPath({dir, "Quelt", "Client", "WebView2"});
}

bool Dispatch(std::function<void()> fn) {
  if (!loopRunning) return false;
  return queue.Post(std::move(fn), [] {
    QMetaObject::invokeMethod(waker, [] { queue.Drain(); }, Qt::QueuedConnection);
  });
}

void showWindow() {
  if (!mainWindow) return;
  if (mainWindow->isMinimized()) {
    mainWindow->showNormal();
  } else {
    mainWindow->show();
  }
  mainWindow->raise();
  mainWindow->activateWindow();
}

void ShowMainWindow() { (void)Dispatch([] { showWindow(); }); }

bool WindowVisible() { return loopRunning && windowVisible; }

QWebEngineProfile* sharedProfile() { return profile; }
QWidget* mainWidget() { return mainWindow; }

void quitWindow() {
  if (!Dispatch(endLoop)) _exit(0);
}

WindowEnd RunMainWindow(const std::string& url, bool autostart) {
  static int argc = 1;
  static char arg0[] = "quelt-client";
  static char* argv[] = {arg0, nullptr};
  // Only X11 is built in; without a platform chosen by the user the window
  // goes to the X server (XWayland under Wayland).
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Views of one site share one renderer process: a note window then costs
  // a view, not a whole renderer.
  std::string flags = getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
  if (flags.find("--process-per-site") == std::string::npos) {
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + (flags.empty() ? "" : " ") + "--process-per-site").c_str(), 1);
  }
  // The page is drawn in software: a small window of forms and lists, for
  // which loading the OpenGL stack (Mesa's llvmpipe alone is about 45 MiB
  // where there is no GPU) costs more memory than it saves time.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication::setDesktopFileName("quelt-client");

  Chromium chromium;
  chromium.DataPath = dataPath();
  chromium.failure = engineMissing();
  if (!chromium.failure.empty()) {
    driveLog("window: web engine unusable: " + chromium.failure);
    return WindowEnd::NoEngine;
  }

  auto* app = new QApplication(argc, argv);  // kept until the process ends
  app->setQuitOnLastWindowClosed(false);
  app->setApplicationName("quelt-client");
  app->setApplicationDisplayName("Quelt Corvel");
  app->setWindowIcon(appIcon());
  waker = new QObject(app);

  // One profile for every view, stored on disk in the data folder.
  profile = new QWebEngineProfile("quelt-client", app);
  if (!chromium.DataPath.empty()) {
    QString dir = QString::fromStdString(chromium.DataPath);
    profile->setPersistentStoragePath(dir);
    profile->setCachePath(dir + "/cache");
  }
  profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  // The vault copies values and wipes them again; reading stays refused.
  profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  profile->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, chromium.focusOnInit);

  auto* view = new MainView();
  mainWindow = view;
  auto* page = newOriginPage(profile, OriginOf(url), true, view);
  view->setPage(page);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setWindowTitle("Quelt Corvel");
  view->setWindowIcon(app->windowIcon());
  view->resize(kWidth, kHeight);
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, view,
                   [view](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     if (status == QWebEnginePage::NormalTerminationStatus) return;
                     driveLogf("window: the page's process ended (%d, code %d); reloading", static_cast<int>(status),
                               code);
                     view->reload();
                   });

  placeWindow(view);
  watchWindowPos(view);

  initNotifications();
  bool tray = installTray([] { showWindow(); }, endLoop);
  if (!(autostart && tray)) view->show();

  loopRunning = true;
  attachNotes(url);
  view->load(QUrl(QString::fromStdString(url)));
  restoreNotes();
  QApplication::exec();

  // Work queued from now on never runs.
  loopRunning = false;
  queue.Close();
  windowVisible = false;
  removeTray();
  view->hide();
  mainWindow = nullptr;
  return WindowEnd::Ended;
}

}  // namespace quelt::shell
