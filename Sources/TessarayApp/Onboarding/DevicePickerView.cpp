/*
 * Shows the attached phones as a list in an overlay card and hands the chosen one to a callback. A
 * timer and the Refresh button both lead to reload(), which lists the devices on one queue and
 * brings the answer back to the main queue. There apply() rebuilds the rows, restores the
 * selection and sets the Connect button's state. The device vector and the table rows share their
 * indexes, so they are always replaced together. Choosing a device ends the polling before the
 * callback runs, so the list no longer changes from then on.
 */
#include "TessarayApp/Onboarding/DevicePickerView.h"

#include "DeviceKit/DeviceKitError.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/SymbolImageView.h"
#include "TessarayApp/Chrome/Symbols.h"
#include "TessarayApp/Onboarding/OnboardingStyle.h"
#include "TessarayApp/Onboarding/OnboardingTexts.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

namespace {

using OnboardingStyle::text;

constexpr int rowHeight = 56;
constexpr int rowSpacing = 6;

OverlayCard::Metrics pickerMetrics() {
    OverlayCard::Metrics metrics;
    metrics.backdropAlpha = OnboardingStyle::backdropAlpha;
    metrics.width = OverlayCard::Extent{0, 0.9, 280, 520};
    metrics.height = OverlayCard::Extent{0, 0.78, 300, 440};
    metrics.margin = 12;
    return metrics;
}

// The fallback stands in only for an absent value; a value that is present but empty stays empty.
QString optional(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? QString::fromStdString(*value) : text(fallback);
}

// One device: the phone symbol, its name, and its product, system and udid below. As tall as its
// two lines take in the fonts in force. Selected, it stands on a dark blue that its texts, made
// lighter then, read on as text must (4.5:1).
class DeviceRowView final : public QWidget {
public:
    DeviceRowView(const DeviceInfo& device, QWidget* parent) : QWidget(parent) {
        // Mouse events pass through the row to the list beneath it, which does the selecting and
        // notices double clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* icon = new SymbolImageView(this);
        icon->setSymbol(QStringLiteral("iphone"), 18, SymbolWeight::medium, Colors::secondaryLabel());
        icon->setAccessibleDescription(QStringLiteral("iPhone"));
        icon->setFixedSize(22, 22);
        const auto texts = DevicePickerView::rowTexts(device);
        name_ = new ElidedLabel(texts.name, this);
        name_->setFont(OnboardingStyle::font(14, QFont::DemiBold));
        detail_ = new ElidedLabel(texts.detail, this);
        detail_->setFont(OnboardingStyle::font(11, QFont::Normal));
        // Elided in the middle, a long line keeps the product at its start and the last characters
        // of the udid at its end.
        detail_->setElision(ElidedLabel::Elision::middle);
        auto* lines = new QVBoxLayout;
        lines->setContentsMargins(0, textInset, 0, textInset);
        lines->setSpacing(lineSpacing);
        lines->addWidget(name_);
        lines->addWidget(detail_);
        lines->addStretch();
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 0, 12, 0);
        row->setSpacing(10);
        row->addWidget(icon, 0, Qt::AlignVCenter);
        row->addLayout(lines, 1);
        // Gives both labels their unselected colours, so it must come after they are created.
        setSelected(false);
    }

    void setSelected(bool selected) {
        selected_ = selected;
        name_->setTextColor(selected ? QColor(Qt::white) : Colors::label());
        detail_->setTextColor(selected ? Colors::white(0.85) : Colors::secondaryLabel());
        update();
    }

    // The height its two lines take, and never less than the usual row.
    int rowHeightNeeded() const {
        // With text heights of 17 and 14 the lines need 20 + 17 + 2 + 14 = 53, so the row stays at
        // 56; with 24 and 20 they need 66 and the row grows to that.
        return std::max(rowHeight, 2 * textInset + name_->sizeHint().height() + lineSpacing + detail_->sizeHint().height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected_ ? Colors::selectionFill() : Colors::white(0.06));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    static constexpr int textInset = 10;
    static constexpr int lineSpacing = 2;
    ElidedLabel* name_;
    ElidedLabel* detail_;
    bool selected_ = false;
};

}  // namespace

// The detail is one line that the row may elide; the tooltip repeats the name and carries the same
// facts on a second line, so the whole udid can be read there.
DevicePickerView::RowTexts DevicePickerView::rowTexts(const DeviceInfo& device) {
    const QString name = optional(device.name, OnboardingTexts::unnamedDevice);
    const QString product = optional(device.productType, OnboardingTexts::unknownProduct);
    const QString system = device.productVersion ? text(OnboardingTexts::iosPrefix) + QString::fromStdString(*device.productVersion)
                                                 : text(OnboardingTexts::unknownVersion);
    const QString separator = text(OnboardingTexts::separator);
    const QString udid = QString::fromStdString(device.udid);
    return {name, product + separator + system + separator + udid,
            name + QLatin1Char('\n') + product + separator + system + text(OnboardingTexts::udidPrefix) + udid};
}

DevicePickerView::DevicePickerView(QWidget* host, Dependencies dependencies)
    : OverlayCard(host, pickerMetrics()), dependencies_(std::move(dependencies)) {
    auto* titleIcon = new SymbolImageView(card());
    titleIcon->setSymbol(QStringLiteral("iphone.gen3"), 22, SymbolWeight::semibold, Colors::label());
    auto* titleLabel = OnboardingStyle::label(card(), OnboardingTexts::pickerTitle, OnboardingStyle::font(20, QFont::DemiBold),
                                              Colors::label(), 1);
    titleLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* hintLabel = OnboardingStyle::label(card(), OnboardingTexts::pickerHint, OnboardingStyle::font(12, QFont::Normal),
                                             Colors::secondaryLabel(), 0);

    table_ = new QListWidget(card());
    table_->setFrameShape(QFrame::NoFrame);
    // The list puts this space around every item, so two neighbouring rows stand 3 + 3 = 6 apart.
    table_->setSpacing(rowSpacing / 2);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Each row paints its own selection, rounded and dark enough for its texts.
    table_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"
                                         "QListWidget::item:selected, QListWidget::item:hover { background: transparent; }"));
    connect(table_, &QListWidget::itemSelectionChanged, this, [this] { showSelection(); });
    connect(table_, &QListWidget::itemDoubleClicked, this, [this] { connectClicked(); });
    emptyLabel_ = OnboardingStyle::label(card(), OnboardingTexts::pickerEmpty, OnboardingStyle::font(13, QFont::Medium),
                                         Colors::secondaryLabel(), 0);
    emptyLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // It takes the list's whole place, centred there: squeezed to one line's height in the middle,
    // its second line was cut off.
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->hide();

    refreshButton_ = OnboardingStyle::button(card(), OnboardingTexts::refreshTitle);
    Symbols::apply(*refreshButton_, QStringLiteral("arrow.clockwise"), 13, SymbolWeight::semibold, Colors::label());
    refreshButton_->setFont(OnboardingStyle::font(13, QFont::Medium));
    refreshButton_->setToolTip(text(OnboardingTexts::refreshTooltip));
    connect(refreshButton_, &QPushButton::clicked, this, [this] { reload(); });
    connectButton_ = OnboardingStyle::button(card(), OnboardingTexts::connectTitle);
    Symbols::apply(*connectButton_, QStringLiteral("cable.connector"), 14, SymbolWeight::semibold, Qt::white);
    connectButton_->setFont(OnboardingStyle::font(13, QFont::DemiBold));
    connectButton_->setToolTip(text(OnboardingTexts::connectTooltip));
    connectButton_->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 10px; }")
                                      .arg(Colors::selectionFill().name()));
    // The style sheet gives the button the same colours whether enabled or not, so apply() dims it
    // through this effect. It must be in place before the first apply(), which casts the button's
    // effect to this type without a check.
    connectButton_->setGraphicsEffect(new QGraphicsOpacityEffect(connectButton_));
    connect(connectButton_, &QPushButton::clicked, this, [this] { connectClicked(); });
    setDefaultButton(connectButton_);
    // Measured after the fonts and styles are set, since the size hint depends on them; larger
    // fonts raise the height above 36.
    for (QPushButton* button : {refreshButton_, connectButton_}) button->setFixedHeight(std::max(36, button->sizeHint().height()));

    auto* column = OnboardingStyle::column(card(), 20, 16);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addStretch();
    titleRow->addWidget(titleIcon, 0, Qt::AlignVCenter);
    titleRow->addWidget(titleLabel, 0, Qt::AlignVCenter);
    titleRow->addStretch();
    column->addLayout(titleRow);
    column->addSpacing(10);
    OnboardingStyle::addInset(column, hintLabel, 20);
    column->addSpacing(14);
    auto* list = new QGridLayout;
    list->setContentsMargins(14, 0, 14, 0);
    list->addWidget(table_, 0, 0);
    auto* emptyRow = new QHBoxLayout;
    emptyRow->setContentsMargins(12, 0, 12, 0);
    emptyRow->addWidget(emptyLabel_);
    // The same grid cell as the table: the label lies over the list, and being created later it is
    // stacked above it.
    list->addLayout(emptyRow, 0, 0);
    column->addLayout(list, 1);
    column->addSpacing(14);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 0, 16, 0);
    buttons->setSpacing(10);
    buttons->addWidget(refreshButton_, 1);
    buttons->addWidget(connectButton_, 1);
    column->addLayout(buttons);

    // Starts with no rows and Connect disabled. This also shows the empty text, which is hidden
    // again at once so that it appears only after a listing has really found nothing.
    apply({});
    emptyLabel_->hide();
    reload();
    scheduleTick();
}

DevicePickerView::~DevicePickerView() { pollTimer_.cancel(); }

// Each tick arms the next one, so the timer runs once per call. The tick checks that the picker
// still exists and still polls, which covers one that runs after stopPolling().
void DevicePickerView::scheduleTick() {
    pollTimer_ = dependencies_.mainQueue->postAfter(refreshInterval, [picker = QPointer(this)] {
        if (!picker || !picker->polling_) return;
        picker->reload();
        picker->scheduleTick();
    });
}

// With polling_ false, reload() does nothing, even from the Refresh button, and the answer of a
// listing still under way is dropped.
void DevicePickerView::stopPolling() {
    polling_ = false;
    pollTimer_.cancel();
    pollTimer_ = {};
}

void DevicePickerView::reload() {
    // One listing at a time: while one is out, ticks and clicks on Refresh are skipped, so a slow
    // listing does not pile up others behind it.
    if (!polling_ || requestOut_) return;
    requestOut_ = true;
    // The job works on copies of what it needs and never touches the picker's members on the list
    // queue; the guarded pointer is only carried along and first checked back on the main queue.
    dependencies_.listQueue->post(
        [list = dependencies_.usbDevices, main = dependencies_.mainQueue, picker = QPointer(this)]() mutable {
            std::vector<DeviceInfo> devices;
            try {
                devices = list();
            } catch (const DeviceKitError&) {
                // A failed listing counts as no devices, so the rows go away and the empty text
                // shows until a later listing succeeds.
                devices.clear();
            }
            main->post([picker = std::move(picker), devices = std::move(devices)]() mutable {
                if (!picker) return;
                // Cleared even when polling has stopped and the answer is thrown away.
                picker->requestOut_ = false;
                if (picker->polling_) picker->apply(std::move(devices));
            });
        });
}

// A returned row is always a valid index into devices_, so callers use it without another check.
std::optional<int> DevicePickerView::selectedRow() const {
    const auto selected = table_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return std::nullopt;
    const int row = selected.front().row();
    if (row < 0 || static_cast<std::size_t>(row) >= devices_.size()) return std::nullopt;
    return row;
}

void DevicePickerView::apply(std::vector<DeviceInfo> devices) {
    const auto previousRow = selectedRow();
    std::optional<std::string> remembered;
    // Taken before devices_ is replaced, because the row is an index into the old list.
    if (previousRow) remembered = devices_[static_cast<std::size_t>(*previousRow)].udid;
    devices_ = std::move(devices);
    // This drops the items with their row views and the selection, which is why the selection is
    // worked out again below.
    table_->clear();
    for (const auto& device : devices_) {
        auto* item = new QListWidgetItem(table_);
        auto* view = new DeviceRowView(device, table_);
        // The list does not ask an item's widget for its size, so the height is passed on here.
        item->setSizeHint(QSize(200, view->rowHeightNeeded()));
        item->setToolTip(rowTexts(device).tooltip);
        table_->setItemWidget(item, view);
    }
    const bool empty = devices_.empty();
    emptyLabel_->setVisible(empty);
    connectButton_->setEnabled(!empty);
    static_cast<QGraphicsOpacityEffect*>(connectButton_->graphicsEffect())->setOpacity(empty ? disabledOpacity : 1.0);

    // Like a table reloaded in place, the selected row stays selected unless the chosen phone
    // moved elsewhere in the list; a lone phone is always the selection.
    std::optional<int> row;
    if (devices_.size() == 1) {
        row = 0;
    } else {
        // Say row 1 was selected and held B. If the new list is B, C, A, the search below moves
        // the selection to row 0; if it is A, C, then B is gone and row 1 stays selected, now
        // holding C. If only rows beyond the new end were selected, no row is chosen.
        if (previousRow && static_cast<std::size_t>(*previousRow) < devices_.size()) row = previousRow;
        if (remembered) {
            for (std::size_t index = 0; index < devices_.size(); ++index)
                if (devices_[index].udid == *remembered) {
                    row = static_cast<int>(index);
                    break;
                }
        }
    }
    // Selecting the row signals showSelection(), which colours the new row views; without a row
    // they keep their unselected look.
    if (row) table_->setCurrentRow(*row);
}

void DevicePickerView::showSelection() {
    for (int row = 0; row < table_->count(); ++row) {
        QListWidgetItem* item = table_->item(row);
        if (auto* view = static_cast<DeviceRowView*>(table_->itemWidget(item))) view->setSelected(item->isSelected());
    }
}

// Reached from the Connect button and from a double click; without a selected row it does nothing
// and polling goes on.
void DevicePickerView::connectClicked() {
    const auto row = selectedRow();
    if (!row) return;
    stopPolling();
    // The device and the callback are both copied, and no member is used after the call, so the
    // callback may destroy the picker or replace onSelect.
    const DeviceInfo device = devices_[static_cast<std::size_t>(*row)];
    if (const auto callback = onSelect) callback(device);
}

}  // namespace tessaray
