#pragma once

#include "Support/Executor.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"

#include <QWidget>

#include <chrono>
#include <optional>

namespace tessaray {

// The session's status line: monospaced text on a small dark pill, wrapped onto more lines when
// one does not hold it: a failure's cause and what it kept are what the line exists to say, so
// nothing of it is elided. The chip grows upwards from its bottom edge. Until the mirror is
// revealed the chip shows whatever it was told last; from then on it stays hidden, and only a
// message brings it back, for 4 s. Main thread.
class StatusChip final : public QWidget {
    Q_OBJECT

public:
    static constexpr Nanoseconds messageDuration = std::chrono::seconds(4);

    // `timers` runs the message time-outs on the main thread; none: the main executor.
    explicit StatusChip(QWidget* parent = nullptr, Executor* timers = nullptr);
    ~StatusChip() override;

    ElidedLabel* label() const { return label_; }
    void setText(const QString& text);
    QString text() const { return label_->text(); }

    // The periodic status line: text only, never shows the chip. While a message is up, the line
    // waits and replaces it when it goes.
    void setLine(const QString& line);
    // Something the user should see (a screenshot saved, a refusal, a stall). Before the reveal it
    // is the chip's text like any other; after it, the chip shows it for 4 s and hides again. A
    // newer message takes its place and starts the 4 s again.
    void showMessage(const QString& message);
    // A condition the user must keep seeing (the phone stalled): the chip shows it, after the
    // reveal too, until clearCondition(). A message meanwhile has its 4 s and gives way to it
    // again; status lines wait behind it.
    void showCondition(const QString& condition);
    void clearCondition();
    std::optional<QString> condition() const { return condition_; }
    // The mirror shows its first frame: the chip hides now. Later calls change nothing, so every
    // status update may make it.
    void setRevealed();

    // One line's height, from the label's font, with the insets around it; and the height its
    // text takes at `width`.
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void endMessage();
    // The chip at the height its text takes, its bottom edge where it was.
    void fitHeight();

    MaterialView* effect_;
    ElidedLabel* label_;
    Executor* timers_;
    bool revealed_ = false;
    bool messageUp_ = false;
    std::optional<QString> heldLine_;  // the newest line that came while a message was up
    std::optional<QString> condition_;
    Cancellable messageTimer_;
};

}  // namespace tessaray
