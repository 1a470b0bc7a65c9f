// The tray icon (a StatusNotifierItem through Qt): tip "Quelt Corvel", a
// click shows the window, the menu offers open and exit.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <mutex>

#include "cmd/quelt-client/desktop.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/texts.h"

namespace quelt::shell {

namespace {
QSystemTrayIcon* icon = nullptr;  // UI thread only
QMenu* menu = nullptr;
}  // namespace

bool installTray(std::function<void()> onOpen, std::function<void()> onExit) {
  if (icon) return true;
  // "Installed" means a tray host took the item; without one the window
  // stays the way to reach the client.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    driveLog("tray: no tray host in this session; closing the window ends the client");
    return false;
  }
  auto [openLabel, exitLabel] = trayLabels(UserLanguageItalian());
  menu = new QMenu();
  QObject::connect(menu->addAction(QString::fromStdString(openLabel)), &QAction::triggered, menu,
                   [onOpen] { onOpen(); });
  QObject::connect(menu->addAction(QString::fromStdString(exitLabel)), &QAction::triggered, menu,
                   [onExit] { onExit(); });
  icon = new QSystemTrayIcon(QApplication::windowIcon());
  icon->setToolTip("Quelt Corvel");
  icon->setContextMenu(menu);
  QObject::connect(icon, &QSystemTrayIcon::activated, icon, [onOpen](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) onOpen();
  });
  icon->show();
  return true;
}

bool trayInstalled() { return icon != nullptr; }

void removeTray() {
  if (!icon) return;
  icon->hide();
  delete icon;
  icon = nullptr;
  menu->deleteLater();
  menu = nullptr;
}

}  // namespace quelt::shell
