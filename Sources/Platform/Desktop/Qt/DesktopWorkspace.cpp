#include "Platform/Desktop/Qt/DesktopWorkspace.h"

#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStandardPaths>
#include <QStringList>

#include <system_error>

namespace tessaray {

namespace {

QString urlShown(const QUrl& url) { return url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded); }

void cannotOpen(const QUrl& url) { writeStderrLine("Tessaray: nothing on this desktop opens " + urlShown(url).toStdString()); }

}  // namespace

DesktopWorkspace::DesktopWorkspace(QDBusConnection sessionBus, UrlOpener openUrl, Executor* mainQueue)
    : bus_(std::move(sessionBus)),
      openUrl_(std::move(openUrl)),
      mainQueue_(mainQueue),
      self_(std::make_shared<DesktopWorkspace*>(this)) {
    if (!openUrl_) openUrl_ = [this](const QUrl& url, const OpenFailure& failed) { return openWithDesktop(url, failed); };
}

bool DesktopWorkspace::openWithDesktop(const QUrl& url, const OpenFailure& failed) {
    const auto path = Environment::get("PATH");
    const QString program =
        QStandardPaths::findExecutable(QStringLiteral("xdg-open"), QString::fromStdString(path.value_or("")).split(':'));
    if (program.isEmpty()) {
        cannotOpen(url);
        return false;
    }
    // Not QProcess: ThreadSanitizer takes Qt's vfork child for a fork and leaves the main thread
    // unchecked after it (docs/DESIGN.md). What xdg-open and the tools it tries say on failure
    // (several lines on a desktop without a file manager) is ours to say in one; its streams are
    // /dev/null, which the program it opens keeps once it has gone.
    const std::uint64_t number = ++lastOpener_;
    const auto ended = [weak = std::weak_ptr(self_), number, url, failed](int status) {
        const auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->openers_.erase(number);
        if (status != 0) {
            cannotOpen(url);
            if (failed) failed();
        }
    };
    ChildProcess::Launch launch{program.toStdString(), {urlShown(url).toStdString()}, Environment::childEnvironment({})};
    launch.quiet = true;
    try {
        openers_.emplace(number,
                         ChildProcess::spawn(launch, nullptr, ended, mainQueue_ ? *mainQueue_ : MainExecutor::get()));
    } catch (const std::system_error&) {
        cannotOpen(url);
        return false;
    }
    return true;
}

bool DesktopWorkspace::openURL(const std::string& url, OpenFailure failed) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const auto refuse = [&failed] {
        if (failed) failed();
        return false;
    };
    if (!address.isValid() || address.isRelative()) return refuse();
    // The Mac's System Settings links have no counterpart here; xdg-open would only complain.
    if (address.scheme() == QStringLiteral("x-apple.systempreferences")) {
        writeStderrLine("Tessaray: no System Settings on this desktop, not opening " + url);
        return refuse();
    }
    return openUrl_(address, failed) || refuse();
}

void DesktopWorkspace::revealFile(const std::filesystem::path& file) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(file, error);
    if (error) absolute = file;
    absolute = absolute.lexically_normal();
    const QUrl fileUrl = QUrl::fromLocalFile(QString::fromStdString(absolute.string()));
    const QUrl folderUrl = QUrl::fromLocalFile(QString::fromStdString(absolute.parent_path().string()));
    if (!bus_.isConnected()) {
        openUrl_(folderUrl, nullptr);
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    // The items as URIs, and an empty startup notification id.
    call << QStringList{fileUrl.toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, folderUrl](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) openUrl_(folderUrl, nullptr);
        finished->deleteLater();
    });
}

}  // namespace tessaray
