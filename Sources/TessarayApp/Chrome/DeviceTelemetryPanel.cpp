/*
 * Shows a snapshot of the stream's state as four metric cards above a table of names and values,
 * and refreshes it on a timer. The constructor builds the widgets, fills them from startSnapshot()
 * and starts polling. Each poll() then books the next one and passes the provider's answer, if
 * there is a provider, to updateTelemetry(). No snapshot is stored: the table's own labels are
 * read back to decide whether its rows can be updated in place or must be rebuilt. The cards'
 * arrangement is worked out again after every update and every resize, since both can change
 * whether their texts fit.
 */
#include "TessarayApp/Chrome/DeviceTelemetryPanel.h"

#include "Support/NumberText.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"
#include "TessarayApp/Chrome/RoundedFillView.h"

#include <QFontMetrics>
#include <QHBoxLayout>

#include <algorithm>


namespace tessaray {

namespace {


// The tunnel card tells only whether the phone is on its cable, in the word the "HID Tunnel" row
// uses for a link that is not: "Network".
QString linkCardValue(const std::string& connectionLink) {
    // The search is case-sensitive and matches anywhere, so "USB usbmux" gives "USB"; an empty
    // link gives "Network".
    return connectionLink.find("USB") != std::string::npos ? QStringLiteral("USB") : QStringLiteral("Network");
}

// The names and their order are the same for every snapshot, which lets updateTelemetry() keep the
// row widgets once they are made. A new or renamed row makes it rebuild the table.
std::vector<std::pair<QString, QString>> detailRowsFor(const DeviceTelemetryPanel::TelemetrySnapshot& snapshot) {
    const std::string server =
        snapshot.apiRunning ? "Active \u00B7 127.0.0.1:" + decimalText(snapshot.apiPort) : std::string("Offline");
    return {
        {QStringLiteral("Video Pipeline"), QString::fromStdString(snapshot.codec)},
        {QStringLiteral("Rendering API"), QString::fromStdString(snapshot.renderer)},
        {QStringLiteral("HID Tunnel"), QString::fromStdString(snapshot.connectionLink)},
        {QStringLiteral("Keyboard Map"), QString::fromStdString(snapshot.keyboardLayout)},
        {QStringLiteral("HTTP API Server"), QString::fromStdString(server)},
    };
}

// A row of the detail table: the name, and its value beside it in a column of its own, wrapping
// there by words. A value with a word longer than that column (a variable's name) goes under the
// name, on the row's whole width, rather than break inside the word.
class DetailRow final : public QWidget {
public:
    DetailRow(const QString& label, const QString& value) {
        // The name label has to be created before the value label: detailRows() tells them apart
        // by their order among the row's children.
        name_ = new ElidedLabel(label, this);
        name_->setFont(systemFont(11, QFont::Medium));
        name_->setTextColor(Colors::secondaryLabel());
        value_ = new ElidedLabel(value, this);
        value_->setFont(systemFont(11, QFont::DemiBold));
        value_->setTextColor(Colors::label());
        value_->setAlignment(Qt::AlignRight | Qt::AlignTop);
        // Zero lifts the limit on lines, so a long value wraps and the row grows instead of
        // eliding it.
        value_->setMaximumLines(0);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // The labels are placed again at once because a new text can switch the row between its two
    // arrangements while its size stays the same, and then no resize event would follow.
    void setValue(const QString& value) {
        if (value == value_->text()) return;
        value_->setText(value);
        updateGeometry();
        place();
    }

    bool hasHeightForWidth() const override { return true; }
    // Must follow the same arrangement as place(), or the layout would reserve a height the labels
    // don't fit. Side by side, the taller label decides; stacked, the two heights and the gap add
    // up.
    int heightForWidth(int width) const override {
        const int name = name_->sizeHint().height();
        if (stacked(width)) return name + lineGap + value_->heightForWidth(width);
        return std::max(name, value_->heightForWidth(valueColumn(width)));
    }
    QSize sizeHint() const override {
        const int width = name_->sizeHint().width() + spacing + value_->sizeHint().width();
        return {width, heightForWidth(width)};
    }
    // The value is left out, so a long one cannot keep the panel from getting narrower; it wraps
    // or moves below the name instead.
    QSize minimumSizeHint() const override { return {name_->sizeHint().width(), name_->sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        place();
    }

private:
    static constexpr int spacing = 6;
    static constexpr int lineGap = 2;

    // What the name and the gap leave over, never below zero. With a row of 200 and a name of 80,
    // the value gets 200 - 80 - 6 = 114.
    int valueColumn(int width) const { return std::max(0, width - name_->sizeHint().width() - spacing); }
    // One word wider than the value's column is enough to stack the row; in a column of 114, a
    // word of 120 does. An empty value has no words and stays beside the name.
    bool stacked(int width) const {
        const QFontMetrics metrics(value_->font());
        const int column = valueColumn(width);
        for (const QString& word : value_->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            if (metrics.horizontalAdvance(word) > column) return true;
        return false;
    }
    void place() {
        const int nameWidth = name_->sizeHint().width();
        const int nameHeight = name_->sizeHint().height();
        if (stacked(width())) {
            name_->setGeometry(0, 0, std::min(nameWidth, width()), nameHeight);
            value_->setGeometry(0, nameHeight + lineGap, width(), value_->heightForWidth(width()));
        } else {
            const int column = valueColumn(width());
            name_->setGeometry(0, 0, nameWidth, nameHeight);
            value_->setGeometry(width() - column, 0, column, value_->heightForWidth(column));
        }
    }

    ElidedLabel* name_;
    ElidedLabel* value_;
};

}  // namespace

// Fields not set here keep the struct's defaults, so the panel opens with a surface of 390×844 and
// port 8090.
DeviceTelemetryPanel::TelemetrySnapshot DeviceTelemetryPanel::startSnapshot() {
    TelemetrySnapshot snapshot;
    snapshot.fps = 120;
    snapshot.latencyMs = 18;
    snapshot.connectionLink = "USB usbmux";
    snapshot.keyboardLayout = "Auto (fr)";
    snapshot.apiRunning = true;
    snapshot.codec = "screen capture";
    return snapshot;
}

// The card comes first in the initialiser list and among the members because its effect view is
// the parent of the metric cards and the table.
DeviceTelemetryPanel::DeviceTelemetryPanel(Executor* timers, QWidget* parent)
    : QWidget(parent),
      timers_(timers),
      card_(this, QStringLiteral("Device Telemetry"),
            QStringLiteral("Live stream stats, the renderer in use, and the engine's input link.")),
      fpsChip_(new TelemetryMetricCard(QStringLiteral("FPS"), QStringLiteral("--"), QStringLiteral("fps"),
                                       Colors::systemGreen(), card_.effect)),
      latencyChip_(new TelemetryMetricCard(QStringLiteral("LATENCY P95"), QStringLiteral("--"), QStringLiteral("ms"),
                                           Colors::systemBlue(), card_.effect)),
      resolutionChip_(new TelemetryMetricCard(QStringLiteral("SURFACE"), QStringLiteral("390\u00D7844"), QStringLiteral("px"),
                                              Colors::systemPurple(), card_.effect)),
      linkChip_(new TelemetryMetricCard(QStringLiteral("TUNNEL LINK"), QStringLiteral("USB"), QStringLiteral("usbmux"),
                                        Colors::systemOrange(), card_.effect)),
      detailTable_(new QWidget(card_.effect)),
      detailTableStack_(new QVBoxLayout(detailTable_)) {
    auto* grid = new QVBoxLayout;
    grid->setSpacing(8);
    for (const auto& pair : {std::pair{fpsChip_, latencyChip_}, std::pair{resolutionChip_, linkChip_}}) {
        auto* row = new QBoxLayout(QBoxLayout::LeftToRight);
        row->setSpacing(8);
        // Equal stretch gives both cards half the row, the width fitMetricRows() measures them
        // against.
        row->addWidget(pair.first, 1);
        row->addWidget(pair.second, 1);
        grid->addLayout(row);
        metricRows_.push_back(row);
    }
    detailTableStack_->setContentsMargins(0, 0, 0, 0);
    detailTableStack_->setSpacing(6);
    auto* divider = new RoundedFillView(card_.effect);
    divider->setFill(Colors::white(0.12));
    divider->setFixedHeight(1);

    QVBoxLayout* column = card_.column;
    column->addWidget(card_.titleLabel);
    column->addWidget(card_.subtitleLabel);
    column->addLayout(grid);
    column->addWidget(divider);
    column->addWidget(detailTable_);
    column->addStretch(1);

    // Needs the metric rows and the table's layout in place. The table is still empty here, so
    // this first call creates its rows.
    updateTelemetry(startSnapshot());
    startPolling();
}

// The poll captured this panel; it must not outlive it.
DeviceTelemetryPanel::~DeviceTelemetryPanel() { pollTimer_.cancel(); }

void DeviceTelemetryPanel::updateTelemetry(const TelemetrySnapshot& snapshot) {
    fpsChip_->setValue(QString::fromStdString(wholeFigure(snapshot.fps)));
    latencyChip_->setValue(QString::fromStdString(wholeFigure(snapshot.latencyMs)));
    resolutionChip_->setValue(QString::fromStdString(decimalText(snapshot.width) + "\u00D7" + decimalText(snapshot.height)));
    linkChip_->setValue(linkCardValue(snapshot.connectionLink));
    // New figures can be wider than the old ones, so the cards are fitted again without waiting
    // for a resize.
    fitMetricRows();
    const auto rows = detailRowsFor(snapshot);
    // Rows under the same names keep their widgets and take the new values: a poll that changes
    // nothing repaints nothing.
    const auto shown = detailRows();
    // Given both ends of both ranges, std::equal also returns false when the lengths differ, as
    // with the empty table at the start.
    const bool sameNames = std::equal(shown.begin(), shown.end(), rows.begin(), rows.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; });
    // detailRows() skips a row that lacks its two labels, so the layout's own count is checked too
    // before rows are addressed by index. The cast below relies on the table holding nothing but
    // DetailRow widgets.
    if (sameNames && detailTableStack_->count() == static_cast<int>(rows.size())) {
        for (std::size_t index = 0; index < rows.size(); ++index)
            static_cast<DetailRow*>(detailTableStack_->itemAt(static_cast<int>(index))->widget())->setValue(rows[index].second);
        return;
    }
    // takeAt() hands the item over to the caller, and deleting a layout item does not delete its
    // widget, so both are deleted.
    while (QLayoutItem* item = detailTableStack_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& [label, value] : rows) detailTableStack_->addWidget(new DetailRow(label, value));
}

void DeviceTelemetryPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitMetricRows();
}

void DeviceTelemetryPanel::fitMetricRows() {
    const QMargins margins = card_.column->contentsMargins();
    const int column = width() - margins.left() - margins.right();
    for (QBoxLayout* row : metricRows_) {
        // In a column of 300 with a spacing of 8, each card gets (300 - 8) / 2 = 146. Cards
        // needing 140 and 150 are therefore stacked, as one that doesn't fit is enough.
        const int half = (column - row->spacing()) / 2;
        bool whole = true;
        for (int index = 0; index < row->count(); ++index)
            if (const auto* card = qobject_cast<TelemetryMetricCard*>(row->itemAt(index)->widget()))
                whole = whole && card->wholeWidth() <= half;
        const auto direction = whole ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (row->direction() != direction) row->setDirection(direction);
    }
}

// The index must be below the table's row count, since itemAt() returns null past the end. The
// labels come in the order they were created, name first.
QList<ElidedLabel*> DeviceTelemetryPanel::detailLabels(int index) const {
    return detailTableStack_->itemAt(index)->widget()->findChildren<ElidedLabel*>(Qt::FindDirectChildrenOnly);
}

void DeviceTelemetryPanel::startPolling() {
    // Dropping the pending poll keeps a single chain running however often this is called; each
    // call puts the next poll a full interval away.
    pollTimer_.cancel();
    // The main executor is looked up only now: it may be installed after the panel is made.
    Executor& timers = timers_ ? *timers_ : MainExecutor::get();
    pollTimer_ = timers.postAfter(pollInterval, [this] { poll(); });
}

void DeviceTelemetryPanel::poll() {
    // Booked before the provider is asked, and also when there is none, so a provider set later is
    // picked up by the next poll.
    startPolling();
    if (telemetryProvider) updateTelemetry(telemetryProvider());
}

std::vector<std::pair<QString, QString>> DeviceTelemetryPanel::detailRows() const {
    std::vector<std::pair<QString, QString>> rows;
    for (int index = 0; index < detailTableStack_->count(); ++index) {
        const auto labels = detailLabels(index);
        if (labels.size() == 2) rows.emplace_back(labels[0]->text(), labels[1]->text());
    }
    return rows;
}

}  // namespace tessaray
