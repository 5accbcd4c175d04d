/*
 * Paints and lays out the step timeline by hand: a card with a title, a count and a scroll area of
 * step rows, or a hint in their place. A reload stores the highlight, matches the number of row
 * widgets to the number of steps, configures each row afresh, and finally forces the layout so
 * that the highlighted row can be scrolled to. Rows keep no link to their step; what they show is
 * copied in when they are configured. Both widgets place their children again on each resize.
 */
#include "TessarayApp/WorkflowsUI/WorkflowLiveStrip.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/WorkflowsUI/WorkflowCardStyle.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarTexts.h"

#include <QPainter>
#include <QPainterPath>

namespace tessaray {

namespace {

using WorkflowCardStyle::text;
namespace Texts = WorkflowSidebarTexts;

QColor accentColor(WorkflowStep::Accent accent) {
    switch (accent) {
    case WorkflowStep::Accent::systemBlue: return Colors::systemBlue();
    case WorkflowStep::Accent::systemOrange: return Colors::systemOrange();
    case WorkflowStep::Accent::systemPurple: return Colors::systemPurple();
    case WorkflowStep::Accent::systemTeal: return Colors::systemTeal();
    case WorkflowStep::Accent::systemIndigo: return Colors::systemIndigo();
    case WorkflowStep::Accent::systemGray: return Colors::systemGray();
    }
    // Reached by a value outside the enumeration; an accent added there needs its own case above.
    return Colors::systemGray();
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace

WorkflowStepRow::WorkflowStepRow(QWidget* parent) : QWidget(parent) {
    setFixedHeight(rowHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    indexLabel_ = new ElidedLabel(this);
    indexLabel_->setFont(WorkflowCardStyle::monospacedDigitFont(9, QFont::Bold));
    indexLabel_->setTextColor(Colors::tertiaryLabel());
    indexLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    icon_ = new SymbolImageView(this);
    title_ = new ElidedLabel(this);
    title_->setFont(WorkflowCardStyle::systemFont(11, QFont::DemiBold));
    detail_ = new ElidedLabel(this);
    detail_->setFont(WorkflowCardStyle::systemFont(10));
}

void WorkflowStepRow::resizeEvent(QResizeEvent*) { layoutChildren(); }

// In a row 42 high the middle is 21, so the number spans 12 to 30 and the symbol starts at 13. The
// text begins at 54 and leaves 8 at the right: a row 300 wide gives it 238.
void WorkflowStepRow::layoutChildren() {
    const int middle = height() / 2;
    indexLabel_->setGeometry(7, middle - 9, 18, 18);
    icon_->setGeometry(30, middle - 8, 17, 17);
    const int textX = 54;
    // A row narrower than the fixed columns would give a negative width.
    const int textWidth = std::max(0, width() - textX - 8);
    const int titleHeight = title_->sizeHint().height();
    title_->setGeometry(textX, 6, textWidth, titleHeight);
    detail_->setGeometry(textX, 6 + titleHeight, textWidth, detail_->sizeHint().height());
}

// Rows are reused for other steps, so both the active and the plain look are set in full here;
// whatever is left out would linger from the row's earlier step.
void WorkflowStepRow::configure(std::size_t index, const WorkflowStep& step, bool active) {
    active_ = active;
    const QString title = QString::fromStdString(step.title());
    // Key steps are named by what the phone's layout types with them.
    const QString detail = QString::fromStdString(step.detail(KeyboardTranslator::phoneLayout()));
    indexLabel_->setText(QString::number(index));
    title_->setText(title);
    detail_->setText(detail);
    const QColor accent = accentColor(step.accent());
    icon_->setSymbol(QString::fromStdString(step.symbolName()), 11, SymbolWeight::semibold, accent);
    icon_->setAccessibleDescription(title);
    setToolTip(title + QStringLiteral(" — ") + detail);
    // The active row is tinted with its step's own accent, the others with a faint white.
    background_ = active ? withAlpha(accent, 0.28) : Colors::white(0.045);
    title_->setTextColor(Colors::label());
    detail_->setTextColor(active ? Colors::label() : Colors::secondaryLabel());
    // The background is drawn in paintEvent and not by a child, so its change needs a repaint of
    // its own.
    update();
}

void WorkflowStepRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, background_);
}

WorkflowLiveStrip::WorkflowLiveStrip(QWidget* parent) : QWidget(parent) {
    WorkflowCardStyle::installBackground(this, 11, 0.045, 0.1);

    titleLabel_ = new ElidedLabel(text(Texts::timelineTitle), this);
    titleLabel_->setFont(WorkflowCardStyle::systemFont(11, QFont::DemiBold));
    titleLabel_->setTextColor(Colors::secondaryLabel());
    countLabel_ = new ElidedLabel(this);
    countLabel_->setFont(WorkflowCardStyle::monospacedDigitFont(10, QFont::Medium));
    countLabel_->setTextColor(Colors::tertiaryLabel());
    countLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    document_ = new QWidget;
    document_->setAutoFillBackground(false);
    stack_ = new QVBoxLayout(document_);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(5);
    // A few rows stay together at the top instead of spreading over the height.
    stack_->setAlignment(Qt::AlignTop);
    // The scroll area takes ownership of the document here, and through it of the rows, which are
    // the document's children.
    scroll_->setWidget(document_);
    // There are no steps yet; reload() switches between the rows and the hint.
    scroll_->hide();

    emptyLabel_ = new ElidedLabel(text(Texts::timelineHint), this);
    emptyLabel_->setMaximumLines(0);
    emptyLabel_->setFont(WorkflowCardStyle::systemFont(11));
    emptyLabel_->setTextColor(Colors::tertiaryLabel());
    emptyLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    layoutChildren();
}

void WorkflowLiveStrip::resizeEvent(QResizeEvent*) { layoutChildren(); }

// The count takes the width it needs and the title gets the rest. In a strip 260 wide with a count
// of 50, the count starts at 200 and the title is 184 wide, which ends it 6 before the count.
void WorkflowLiveStrip::layoutChildren() {
    const int titleHeight = titleLabel_->sizeHint().height();
    const int countWidth = countLabel_->sizeHint().width();
    const int countX = width() - 10 - countWidth;
    titleLabel_->setGeometry(10, 10, std::max(0, countX - 6 - 10), titleHeight);
    countLabel_->setGeometry(countX, 10, countWidth, titleHeight);
    const int scrollY = 10 + titleHeight + 7;
    const QRect area(6, scrollY, std::max(0, width() - 12), std::max(0, height() - scrollY - 7));
    scroll_->setGeometry(area);
    const int hintWidth = std::max(0, width() - 48);
    // The hint is cut to the height of the scroll area and centred in it, so it cannot run over
    // the title.
    const int hintHeight = std::min(area.height(), emptyLabel_->heightForWidth(hintWidth));
    emptyLabel_->setGeometry(24, area.center().y() - hintHeight / 2, hintWidth, hintHeight);
}

void WorkflowLiveStrip::reload(const std::vector<WorkflowStep>& steps, std::optional<int> highlight) {
    if (highlight) highlightIndex_ = *highlight;
    const std::size_t count = steps.size();
    if (count > 0) {
        countLabel_->setText(QString::fromStdString(Texts::steps(count)));
    } else {
        // Also overrides a highlight passed along with an empty list, so that a later reload does
        // not bring it back.
        highlightIndex_ = -1;
        countLabel_->setText(QString());
    }
    emptyLabel_->setVisible(count == 0);
    scroll_->setVisible(count > 0);

    // Only the difference is created or deleted: going from 3 rows to 5 steps adds two, going from
    // 5 to 2 deletes the last three.
    while (rowViews_.size() < count) {
        auto* row = new WorkflowStepRow(document_);
        stack_->addWidget(row);
        // Now, not when the layout would show it: the scroll below needs its place.
        row->show();
        rowViews_.push_back(row);
    }
    while (rowViews_.size() > count) {
        WorkflowStepRow* row = rowViews_.back();
        rowViews_.pop_back();
        // Rows go from the end, so those that stay keep their order in both the layout and the
        // vector.
        stack_->removeWidget(row);
        delete row;
    }
    for (std::size_t index = 0; index < count; ++index)
        rowViews_[index]->configure(index + 1, steps[index], static_cast<int>(index) == highlightIndex_);

    // The count's width changed, and the highlighted row needs its place before the scroll.
    layoutChildren();
    // Done now instead of in a later layout event, because scrolling goes by the positions the
    // rows have at this moment.
    stack_->activate();
    document_->adjustSize();
    // A highlight kept from a longer list can lie past the rows, such as 7 with three steps; it is
    // stored but leads to no scroll. With margins of 0 the area moves no further than it must to
    // show the row.
    if (highlightIndex_ >= 0 && static_cast<std::size_t>(highlightIndex_) < rowViews_.size())
        scroll_->ensureWidgetVisible(rowViews_[static_cast<std::size_t>(highlightIndex_)], 0, 0);
}

}  // namespace tessaray
