#include "TessarayApp/Chrome/ElidedLabel.h"

#include <QFontMetrics>
#include <QPainter>

#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tessaray {

namespace {

// Line feeds, and CR LF pairs, end a paragraph.
QStringList paragraphsOf(const QString& text) {
    QString normalised = text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return normalised.split(QLatin1Char('\n'));
}

// The widest line a paragraph would take without wrapping.
int naturalWidth(const QFontMetrics& metrics, const QStringList& paragraphs) {
    int widest = 0;
    for (const QString& paragraph : paragraphs) widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    return widest;
}

// One wrapped line: where it starts in its paragraph, and how long it is.
struct Line {
    qsizetype paragraph;
    qsizetype start;
    qsizetype length;
};

// The lines of one paragraph at `width`. Lines break at spaces only, so that a path ("~/Desktop")
// or a hyphenated name reads whole on one line; only a word wider than the line is broken, where
// it must.
void wrapParagraph(const QString& paragraph, qsizetype index, const QFont& font, int width, std::vector<Line>& lines) {
    const QFontMetricsF metrics(font);
    const auto fits = [&](qsizetype start, qsizetype end) { return metrics.horizontalAdvance(paragraph.mid(start, end - start)) <= width; };
    std::vector<std::pair<qsizetype, qsizetype>> words;
    for (qsizetype at = 0; at < paragraph.size();) {
        if (paragraph[at] == QLatin1Char(' ')) {
            ++at;
            continue;
        }
        const qsizetype start = at;
        while (at < paragraph.size() && paragraph[at] != QLatin1Char(' ')) ++at;
        words.emplace_back(start, at);
    }
    if (words.empty()) {
        lines.push_back({index, 0, paragraph.size()});
        return;
    }
    for (std::size_t word = 0; word < words.size();) {
        const auto [start, end] = words[word];
        if (!fits(start, end)) {
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAnywhere);
            QTextLayout layout(paragraph.mid(start, end - start), font);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                lines.push_back({index, start + line.textStart(), line.textLength()});
            }
            layout.endLayout();
            ++word;
            continue;
        }
        qsizetype lineEnd = end;
        for (++word; word < words.size() && fits(start, words[word].second); ++word) lineEnd = words[word].second;
        lines.push_back({index, start, lineEnd - start});
    }
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : ElidedLabel(parent) { setText(text); }

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void ElidedLabel::setElision(Elision elision) {
    elision_ = elision;
    update();
}

void ElidedLabel::setMaximumLines(int lines) {
    maximumLines_ = std::max(0, lines);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(hasHeightForWidth());
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void ElidedLabel::setTextColor(const QColor& color) {
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, color);
    setPalette(colours);
}

QStringList ElidedLabel::linesForWidth(int width) const {
    if (text_.isEmpty()) return {};
    const QFontMetrics metrics(font());
    const QStringList paragraphs = paragraphsOf(text_);
    const auto mode = elision_ == Elision::tail ? Qt::ElideRight : Qt::ElideMiddle;
    const int available = std::max(width, 0);

    // Every wrapped line, with where it starts in its paragraph.
    std::vector<Line> wrapped;
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        if (maximumLines_ == 1 || paragraphs[p].isEmpty()) {
            wrapped.push_back({p, 0, paragraphs[p].size()});
            continue;
        }
        wrapParagraph(paragraphs[p], p, font(), available, wrapped);
    }

    const std::size_t shown =
        maximumLines_ == 0 ? wrapped.size() : std::min(wrapped.size(), static_cast<std::size_t>(maximumLines_));
    QStringList lines;
    for (std::size_t i = 0; i + 1 < shown; ++i)
        lines << paragraphs[wrapped[i].paragraph].mid(wrapped[i].start, wrapped[i].length).trimmed();
    // The last line shown carries everything from its start on.
    const Line& last = wrapped[shown - 1];
    QStringList rest{paragraphs[last.paragraph].mid(last.start)};
    for (qsizetype p = last.paragraph + 1; p < paragraphs.size(); ++p) rest << paragraphs[p];
    lines << metrics.elidedText(rest.join(QLatin1Char(' ')).trimmed(), mode, available);
    return lines;
}

int ElidedLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    const auto count = std::max<qsizetype>(1, linesForWidth(width).size());
    return static_cast<int>(count) * metrics.lineSpacing();
}

int ElidedLabel::widthFor(const QString& text) const {
    // Whole pixels past the text's fractional width: at its rounded width it would be elided.
    return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(paragraphsOf(text).join(QLatin1Char(' '))))) + 1;
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QStringList paragraphs = paragraphsOf(text_);
    if (maximumLines_ == 1) return {widthFor(text_), metrics.height()};
    const int width = naturalWidth(metrics, paragraphs);
    return {width, heightForWidth(width)};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    // Room for the ellipsis alone; the text shortens to fit whatever else it gets.
    return {metrics.horizontalAdvance(QChar(0x2026)), metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    const QStringList lines = visibleLines();
    if (lines.isEmpty()) return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    const int blockHeight = static_cast<int>(lines.size()) * metrics.lineSpacing();
    int top = 0;
    if (alignment_ & Qt::AlignVCenter)
        top = (height() - blockHeight) / 2;
    else if (alignment_ & Qt::AlignBottom)
        top = height() - blockHeight;
    const int horizontal = static_cast<int>(alignment_ & Qt::AlignHorizontal_Mask);
    for (const QString& line : lines) {
        // drawText with a rectangle and flags takes the text as plain text.
        painter.drawText(QRect(0, top, width(), metrics.lineSpacing()), horizontal | Qt::AlignVCenter, line);
        top += metrics.lineSpacing();
    }
}

}  // namespace tessaray
