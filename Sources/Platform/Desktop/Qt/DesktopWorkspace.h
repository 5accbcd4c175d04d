#pragma once

#include "Platform/Desktop/Workspace.h"

#include <QDBusConnection>
#include <QObject>
#include <QUrl>

#include <functional>

namespace tessaray {

// Opens addresses with the desktop's default handlers (xdg-open), and shows files through the
// freedesktop file manager interface on the session bus (org.freedesktop.FileManager1 ShowItems).
// Where no file manager answers that call, the file's folder is opened instead. What xdg-open
// writes is not passed on: when it cannot open something, one line on standard error says so.
// System Settings links of the Mac ("x-apple.systempreferences:") are not opened: one line on
// standard error says so. Lives on the main thread.
class DesktopWorkspace final : public QObject, public Workspace {
    Q_OBJECT

public:
    // Opens the address: false when it cannot at once, else true, and a later failure goes to
    // `failed`.
    using UrlOpener = std::function<bool(const QUrl&, const OpenFailure& failed)>;

    // No `openUrl`: xdg-open, as a child process of the workspace's own.
    explicit DesktopWorkspace(QDBusConnection sessionBus = QDBusConnection::sessionBus(), UrlOpener openUrl = nullptr);

    bool openURL(const std::string& url, OpenFailure failed = nullptr) override;
    // The file manager's answer comes later; a failed call then opens the folder.
    void revealFile(const std::filesystem::path& file) override;

private:
    bool openWithDesktop(const QUrl& url, const OpenFailure& failed);

    QDBusConnection bus_;
    UrlOpener openUrl_;
};

}  // namespace tessaray
