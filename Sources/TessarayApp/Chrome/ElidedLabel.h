#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

namespace tessaray {

// A label for text that comes from elsewhere (device names, the engine's errors): always plain
// text, never read as markup. It wraps by words up to a line limit; the last line it shows holds
// the rest of the text, its line breaks as spaces, shortened at the tail or in the middle.
class ElidedLabel final : public QWidget {
    Q_OBJECT

public:
    enum class Elision { tail, middle };

    explicit ElidedLabel(QWidget* parent = nullptr);
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    void setElision(Elision elision);
    // At most this many lines; 0 for no limit. One by default.
    void setMaximumLines(int lines);
    // Horizontal alignment of each line, and vertical alignment of the block.
    void setAlignment(Qt::Alignment alignment);
    void setTextColor(const QColor& color);

    // The lines as they are drawn at `width`, and at the current width.
    QStringList linesForWidth(int width) const;
    QStringList visibleLines() const { return linesForWidth(width()); }

    // The width `text` takes on one line in the label's font, as sizeHint() gives it.
    int widthFor(const QString& text) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maximumLines_ != 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Elision elision_ = Elision::tail;
    int maximumLines_ = 1;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace tessaray
