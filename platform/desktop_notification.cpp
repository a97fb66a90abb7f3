#include "desktop_notification.h"

#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdlib>
#include <string>

#include "dialog.h"
#include "dialog_window.h"
#include "gui_bridge.h"
#include "widgets.h"

namespace {

const QString kConnectionName = QStringLiteral("mendle-notifications");

// The session bus the environment names, or the desktop's own socket in the
// runtime folder; empty when there is neither. Asked for "the session bus"
// with neither, the D-Bus library would try to start a bus of its own.
QString SessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return QString::fromLocal8Bit(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
    return QStringLiteral("unix:path=") + QString::fromLocal8Bit(socket.c_str());
}

}  // namespace

bool ShowDesktopNotification(const std::string& title, const std::string& body) {
    gui_bridge::AssertGuiThread();
    const QString address = SessionBusAddress();
    if (address.isEmpty()) return false;
    QDBusConnection bus = QDBusConnection(kConnectionName);
    if (!bus.isConnected()) bus = QDBusConnection::connectToBus(address, kConnectionName);
    if (!bus.isConnected()) {
        // Tried again next time: the desktop's bus may have come back.
        QDBusConnection::disconnectFromBus(kConnectionName);
        return false;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The desktop finds the program's name and icon through its desktop entry.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("mendle"));
    notify << QStringLiteral("Mendle") << 0u << QStringLiteral("mendle") << ToQt(title) << ToQt(body)
           << QStringList() << hints << -1;
    // Sent without waiting: a service that is slow, or none at all, holds nothing up.
    return bus.send(notify);
}

bool IsActiveWindow(const CDialog& dialog) {
    gui_bridge::AssertGuiThread();
    const DialogWindow* window = dialog.Window();
    return window != nullptr && window->isActiveWindow() && !window->isMinimized();
}
