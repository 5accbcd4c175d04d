#include "Platform/Desktop/Qt/DesktopWorkspace.h"

#include "Support/StderrLine.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>

namespace tessaray {

DesktopWorkspace::DesktopWorkspace(QDBusConnection sessionBus, UrlOpener openUrl)
    : bus_(std::move(sessionBus)), openUrl_(std::move(openUrl)) {}

bool DesktopWorkspace::openWithDesktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool DesktopWorkspace::openURL(const std::string& url) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || address.isRelative()) return false;
    // The Mac's System Settings links have no counterpart here; xdg-open would only complain.
    if (address.scheme() == QStringLiteral("x-apple.systempreferences")) {
        writeStderrLine("Tessaray: no System Settings on this desktop, not opening " + url);
        return false;
    }
    return openUrl_(address);
}

void DesktopWorkspace::revealFile(const std::filesystem::path& file) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(file, error);
    if (error) absolute = file;
    absolute = absolute.lexically_normal();
    const QUrl fileUrl = QUrl::fromLocalFile(QString::fromStdString(absolute.string()));
    const QUrl folderUrl = QUrl::fromLocalFile(QString::fromStdString(absolute.parent_path().string()));
    if (!bus_.isConnected()) {
        openUrl_(folderUrl);
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    // The items as URIs, and an empty startup notification id.
    call << QStringList{fileUrl.toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, folderUrl](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) openUrl_(folderUrl);
        finished->deleteLater();
    });
}

}  // namespace tessaray
