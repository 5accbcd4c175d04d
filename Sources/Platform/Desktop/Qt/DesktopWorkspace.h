#pragma once

#include "Platform/Desktop/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/Executor.h"

#include <QDBusConnection>
#include <QObject>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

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

    // No `openUrl`: xdg-open, as a child process of the workspace's own, whose end is handled on
    // `mainQueue` (the main thread's executor; MainExecutor's when none is given).
    explicit DesktopWorkspace(QDBusConnection sessionBus = QDBusConnection::sessionBus(), UrlOpener openUrl = nullptr,
                              Executor* mainQueue = nullptr);

    bool openURL(const std::string& url, OpenFailure failed = nullptr) override;
    // The file manager's answer comes later; a failed call then opens the folder.
    void revealFile(const std::filesystem::path& file) override;

private:
    bool openWithDesktop(const QUrl& url, const OpenFailure& failed);

    QDBusConnection bus_;
    UrlOpener openUrl_;
    Executor* mainQueue_;
    // The openers still running, by number; each goes once its end is handled.
    std::map<std::uint64_t, std::unique_ptr<ChildProcess>> openers_;
    std::uint64_t lastOpener_ = 0;
    // Ends with the workspace: an opener's end still queued then finds it gone.
    std::shared_ptr<DesktopWorkspace*> self_;
};

}  // namespace tessaray
