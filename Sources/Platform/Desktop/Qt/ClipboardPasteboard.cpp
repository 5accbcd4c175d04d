#include "Platform/Desktop/Qt/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <mutex>

namespace tessaray {

struct ClipboardPasteboard::State {
    std::mutex lock;
    std::optional<std::string> text;
    // Writes posted to the GUI thread and not yet applied; while there are any, `text` is newer
    // than the clipboard.
    int pendingWrites = 0;
};

namespace {

std::optional<std::string> readClipboard() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

void applyToClipboard(const std::optional<std::string>& text) {
    if (text)
        QGuiApplication::clipboard()->setText(QString::fromStdString(*text));
    else
        QGuiApplication::clipboard()->clear();
}

}  // namespace

ClipboardPasteboard::ClipboardPasteboard() : state_(std::make_shared<State>()) {
    state_->text = readClipboard();
    // Keeps the text that other threads read in step with changes made by other programs.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_, [state = state_] {
        {
            std::lock_guard lock(state->lock);
            if (state->pendingWrites > 0) return;
        }
        auto text = readClipboard();
        std::lock_guard lock(state->lock);
        if (state->pendingWrites == 0) state->text = std::move(text);
    });
}

ClipboardPasteboard::~ClipboardPasteboard() = default;

bool ClipboardPasteboard::onGuiThread() const { return QThread::currentThread() == context_.thread(); }

void ClipboardPasteboard::clearContents() { write(std::nullopt); }

void ClipboardPasteboard::setString(const std::string& text) { write(text); }

void ClipboardPasteboard::write(std::optional<std::string> text) {
    bool direct;
    {
        std::lock_guard lock(state_->lock);
        state_->text = text;
        // Behind writes still queued, a write from the GUI thread queues too, so the last one wins.
        direct = onGuiThread() && state_->pendingWrites == 0;
        if (!direct) ++state_->pendingWrites;
    }
    if (direct) {
        applyToClipboard(text);
        return;
    }
    QMetaObject::invokeMethod(
        &context_,
        [state = state_, text = std::move(text)] {
            applyToClipboard(text);
            std::lock_guard lock(state->lock);
            --state->pendingWrites;
        },
        Qt::QueuedConnection);
}

std::optional<std::string> ClipboardPasteboard::string() const {
    if (!onGuiThread()) {
        std::lock_guard lock(state_->lock);
        return state_->text;
    }
    {
        std::lock_guard lock(state_->lock);
        if (state_->pendingWrites > 0) return state_->text;
    }
    return readClipboard();
}

}  // namespace tessaray
