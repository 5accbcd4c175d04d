#include "Platform/Desktop/Qt/ClipboardPasteboard.h"

#include "Platform/Desktop/Qt/ClipboardKeepFile.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tessaray {

struct ClipboardPasteboard::State {
    std::mutex lock;
    std::optional<std::string> text;
    // Writes posted to the GUI thread and not yet applied; while there are any, `text` is newer
    // than the clipboard.
    int pendingWrites = 0;

    // GUI thread only. The lent data on the clipboard, which the clipboard owns, and what the
    // clipboard held before the first lend (none: it was empty).
    const QMimeData* lent = nullptr;
    std::unique_ptr<QMimeData> saved;
    // The lend out now: its caller's callback, and its count, which its time limit names.
    Pasteboard::LendEnded ended;
    std::uint64_t loan = 0;
    ClipboardKeepFile keep;

    explicit State(std::string keepFile) : keep(std::move(keepFile)) {}
};

namespace {

// Set while this process reads its own clipboard: such a read is no paste.
thread_local bool readingOurselves = false;

std::optional<std::string> readClipboard() {
    readingOurselves = true;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    std::optional<std::string> text;
    if (data && data->hasText()) text = data->text().toStdString();
    readingOurselves = false;
    return text;
}

// Text that says, once, when another program asks for it.
class LentText final : public QMimeData {
public:
    explicit LentText(const std::string& text, std::function<void(const QMimeData*)> read) : read_(std::move(read)) {
        setText(QString::fromStdString(text));
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (!readingOurselves && read_) std::exchange(read_, nullptr)(this);
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    mutable std::function<void(const QMimeData*)> read_;
};

// Every format of `data`, or none when it holds nothing.
std::unique_ptr<QMimeData> copyOf(const QMimeData* data) {
    if (!data || data->formats().isEmpty()) return nullptr;
    auto copy = std::make_unique<QMimeData>();
    readingOurselves = true;
    for (const QString& format : data->formats()) copy->setData(format, data->data(format));
    readingOurselves = false;
    return copy;
}

// The lend out now is over, the copy kept for it gone; its caller hears how.
void endLend(ClipboardPasteboard::State& state, bool read) {
    state.lent = nullptr;
    state.saved.reset();
    state.keep.forget();
    if (auto ended = std::exchange(state.ended, nullptr)) ended(read);
}

// What the clipboard held before the lend comes back, if the lent data is still there.
void restore(ClipboardPasteboard::State& state) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* lent = std::exchange(state.lent, nullptr);
    std::unique_ptr<QMimeData> saved = std::move(state.saved);
    if (!lent || clipboard->mimeData() != lent) return;
    if (saved)
        clipboard->setMimeData(saved.release());
    else
        clipboard->clear();
}

void giveBack(const std::shared_ptr<ClipboardPasteboard::State>& state, const QMimeData* read) {
    if (!state->lent || state->lent != read) return;
    restore(*state);
    endLend(*state, true);
}

// A lend that nobody has read by its limit.
void expire(const std::shared_ptr<ClipboardPasteboard::State>& state, std::uint64_t loan) {
    if (!state->lent || state->loan != loan) return;
    restore(*state);
    endLend(*state, false);
}

void applyToClipboard(const std::shared_ptr<ClipboardPasteboard::State>& state, const std::optional<std::string>& text,
                      bool lent, Pasteboard::LendEnded ended, QObject* context) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!lent) {
        if (text)
            clipboard->setText(QString::fromStdString(*text));
        else
            clipboard->clear();
        return;
    }
    // A lend behind a lend still waiting for its reader ends that one unread, and keeps what it
    // saved.
    Pasteboard::LendEnded replaced;
    if (state->lent) {
        replaced = std::exchange(state->ended, nullptr);
    } else {
        state->saved = copyOf(clipboard->mimeData());
        if (state->saved) state->keep.keep(*state->saved);
    }
    // The reading happens while the clipboard serves the reader: the old data comes back after.
    auto* data = new LentText(text.value_or(""), [weak = std::weak_ptr(state), context = QPointer(context)](const QMimeData* read) {
        if (!context) return;
        QMetaObject::invokeMethod(
            context.data(),
            [weak, read] {
                if (const auto state = weak.lock()) giveBack(state, read);
            },
            Qt::QueuedConnection);
    });
    state->lent = data;
    state->ended = std::move(ended);
    const std::uint64_t loan = ++state->loan;
    clipboard->setMimeData(data);
    QTimer::singleShot(Pasteboard::lendLimit, context, [weak = std::weak_ptr(state), loan] {
        if (const auto state = weak.lock()) expire(state, loan);
    });
    if (replaced) replaced(false);
}

}  // namespace

ClipboardPasteboard::ClipboardPasteboard(std::string keepFile) : state_(std::make_shared<State>(std::move(keepFile))) {
    // A copy that an earlier process lent out and died before giving back: the clipboard it left
    // is empty, unless the user has copied something since.
    if (auto leftOver = state_->keep.takeLeftOver()) {
        const QMimeData* now = QGuiApplication::clipboard()->mimeData();
        if (!now || now->formats().isEmpty()) QGuiApplication::clipboard()->setMimeData(leftOver.release());
    }
    state_->text = readClipboard();
    // Keeps the text that other threads read in step with changes made by other programs.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_, [state = state_] {
        // Anything but the lent data replacing it, the user's copy or our own write, stays.
        if (state->lent && QGuiApplication::clipboard()->mimeData() != state->lent) endLend(*state, false);
        {
            std::lock_guard lock(state->lock);
            if (state->pendingWrites > 0) return;
        }
        auto text = readClipboard();
        std::lock_guard lock(state->lock);
        if (state->pendingWrites == 0) state->text = std::move(text);
    });
}

// The user's copy is back before the application goes; the lend's caller goes with it.
ClipboardPasteboard::~ClipboardPasteboard() {
    if (!onGuiThread() || !state_->lent) return;
    state_->ended = nullptr;
    restore(*state_);
    endLend(*state_, false);
}

bool ClipboardPasteboard::onGuiThread() const { return QThread::currentThread() == context_.thread(); }

void ClipboardPasteboard::clearContents() { write(std::nullopt, false); }

void ClipboardPasteboard::setString(const std::string& text) { write(text, false); }

void ClipboardPasteboard::lendString(const std::string& text, LendEnded ended) { write(text, true, std::move(ended)); }

void ClipboardPasteboard::write(std::optional<std::string> text, bool lent, LendEnded ended) {
    bool direct;
    {
        std::lock_guard lock(state_->lock);
        state_->text = text;
        // Behind writes still queued, a write from the GUI thread queues too, so the last one wins.
        direct = onGuiThread() && state_->pendingWrites == 0;
        if (!direct) ++state_->pendingWrites;
    }
    if (direct) {
        applyToClipboard(state_, text, lent, std::move(ended), &context_);
        return;
    }
    QMetaObject::invokeMethod(
        &context_,
        [state = state_, text = std::move(text), lent, ended = std::move(ended), context = &context_]() mutable {
            applyToClipboard(state, text, lent, std::move(ended), context);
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
