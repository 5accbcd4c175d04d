/*
 * Builds the bar from one static tile table and keeps its size in step with its own width. The
 * constructor makes the tiles and the dividers between groups, then calls setCompact to size them.
 * Resize and layout events reach followWidth, which calls setCompact again only when the width has
 * crossed the limit. A click goes through tap, which colours the tile, starts a timer that hands
 * it to refreshTint, and then calls onAction with the identifier.
 */
#include "TessarayApp/Chrome/ControlCenterDock.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/RoundedShadowEffect.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace tessaray {

namespace {

// With the row's insets of 8 above and below, 50 leaves exactly 34 for a regular tile; a compact
// tile of 28 gets 3 more on either side.
constexpr int effectHeight = 50;
constexpr int effectSideMargin = 8;
constexpr int flashMilliseconds = 120;
constexpr int rowSideMargin = 10;
struct TileMetrics {
    int side;
    int divider;
    int spacing;
};
constexpr TileMetrics regularTiles{34, 8, 6};
constexpr TileMetrics compactTiles{28, 6, 4};
const QColor restingFill = Colors::white(0.1);

}  // namespace

const std::vector<ControlCenterDock::Tile>& ControlCenterDock::tiles() {
    // The order here is the order on screen, and a divider goes wherever the group number changes.
    // Tiles of one group must therefore stay adjacent: groups 1, 1, 1, 2, 2, 3 give two dividers,
    // while 1, 2, 1 would also give two for only two groups.
    static const std::vector<Tile> all{
        {"home", "house.fill", "Écran d'accueil — bouton Home iPhone", 1},
        {"lock", "lock.fill", "Verrouiller l'iPhone", 1},
        {"apps", "square.stack.3d.up.fill", "App Switcher — applications ouvertes", 1},
        {"volume-down", "speaker.minus.fill", "Volume −", 2},
        {"volume-up", "speaker.plus.fill", "Volume +", 2},
        {"agent", "sparkles", "Assistant IA — contrôler l'iPhone par objectif", 3},
    };
    return all;
}

ControlCenterDock::ControlCenterDock(QWidget* parent)
    : QWidget(parent), effect_(new MaterialView(Material::hudWindow, this)), border_(new RoundedFillView(effect_)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setGraphicsEffect(new RoundedShadowEffect({18, 18, QPointF(0, 2), Colors::black(0.35)}, this));

    effect_->setCornerRadius(18);
    effect_->setFixedHeight(effectHeight);
    border_->setCornerRadius(18);
    border_->setBorder(0.5, Colors::white(0.22));
    border_->setFill(Colors::white(0.04));

    // Equal stretches on both sides keep the material at its natural width in the centre of
    // however wide the dock is.
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(effectSideMargin, 0, effectSideMargin, 0);
    outer->addStretch(1);
    outer->addWidget(effect_, 0, Qt::AlignVCenter);
    outer->addStretch(1);

    auto* fill = new QVBoxLayout(effect_);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(border_);
    row_ = new QHBoxLayout(border_);
    row_->setContentsMargins(rowSideMargin, 8, rowSideMargin, 8);
    row_->setSpacing(6);

    // Starts at the first tile's group, so that no divider comes before it.
    int group = 1;
    for (const auto& tile : tiles()) {
        if (tile.group != group) {
            appendDivider();
            group = tile.group;
        }
        auto* button = new TileButton(QString::fromUtf8(tile.identifier), border_);
        Symbols::apply(*button, QString::fromUtf8(tile.symbol), 15, SymbolWeight::medium, Qt::white);
        button->setToolTip(QString::fromUtf8(tile.tooltip));
        button->setAccessibleDescription(button->toolTip());
        button->setFill(restingFill);
        connect(button, &QAbstractButton::clicked, this, [this, button] { tap(button); });
        buttons_.emplace(tile.identifier, button);
        tileOrder_.push_back(button);
        row_->addWidget(button, 0, Qt::AlignVCenter);
    }
    // Gives tiles and dividers their first size, so it has to run once both lists are filled.
    setCompact(false);
}

// The one-point line sits centred in a wider container. setCompact narrows only the container, so
// the line itself stays the same in both sizes.
void ControlCenterDock::appendDivider() {
    auto* container = new QWidget(border_);
    auto* line = new RoundedFillView(container);
    line->setFill(Colors::white(0.18));
    line->setCornerRadius(0.5);
    line->setFixedSize(1, 18);
    auto* centre = new QHBoxLayout(container);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(line, 0, Qt::AlignCenter);
    dividers_.push_back(container);
    row_->addWidget(container, 0, Qt::AlignVCenter);
}

TileButton* ControlCenterDock::button(const std::string& identifier) const {
    const auto found = buttons_.find(identifier);
    return found == buttons_.end() ? nullptr : found->second;
}

int ControlCenterDock::tileSide() const { return tileOrder_.empty() ? 0 : tileOrder_.front()->width(); }

int ControlCenterDock::dividerWidth() const { return dividers_.empty() ? 0 : dividers_.front()->minimumWidth(); }

QSize ControlCenterDock::sizeHint() const { return {QWidget::sizeHint().width(), height}; }

// Counts dividers by the same rule as the constructor. Six tiles and two dividers make eight items
// with seven gaps: 16 + 20 + 6 × 28 + 2 × 6 + 7 × 4 = 244.
int ControlCenterDock::narrowestWidth() {
    int dividers = 0;
    for (std::size_t index = 1; index < tiles().size(); ++index) dividers += tiles()[index].group != tiles()[index - 1].group;
    const int tileCount = static_cast<int>(tiles().size());
    return 2 * effectSideMargin + 2 * rowSideMargin + tileCount * compactTiles.side + dividers * compactTiles.divider +
           (tileCount + dividers - 1) * compactTiles.spacing;
}

// A size set here holds only until the posted layout request arrives: followWidth then replaces it
// if the dock's width calls for the other one.
void ControlCenterDock::setCompact(bool compact) {
    compact_ = compact;
    const TileMetrics& metrics = compact ? compactTiles : regularTiles;
    row_->setSpacing(metrics.spacing);
    for (auto* tile : tileOrder_) {
        tile->setFixedSize(metrics.side, metrics.side);
        tile->setCornerRadius(compact ? 8 : 10);
    }
    for (auto* divider : dividers_) divider->setFixedWidth(metrics.divider);
    // The dock looks at its own width on the next layout pass, as after any change of size.
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

// The base class handles the event first, and the width is checked afterwards.
bool ControlCenterDock::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) followWidth();
    return handled;
}

void ControlCenterDock::followWidth() {
    // A dock without a width yet counts as regular. At 430 it is still regular, at 429 compact.
    const bool narrow = width() > 0 ? width() < compactBelowWidth : false;
    // setCompact posts a layout request, which leads back here. Without this comparison the two
    // would trigger each other endlessly; with it, the second pass finds the sizes in agreement
    // and stops.
    if (narrow != compact_) setCompact(narrow);
}

void ControlCenterDock::refreshTint(const std::string& identifier) {
    TileButton* tile = button(identifier);
    if (!tile) return;
    const bool active = (identifier == "music" && musicOn) || (identifier == "record" && recordOn);
    tile->setFill(active ? Colors::systemBlue() : restingFill);
}

void ControlCenterDock::tap(TileButton* tile) {
    // Copied because the timer may fire when the tile no longer exists; refreshTint looks the tile
    // up again by name.
    const std::string identifier = tile->identifier().toStdString();
    QColor flash = Colors::systemBlue();
    flash.setAlphaF(0.85f);
    tile->setFill(flash);
    QTimer::singleShot(flashMilliseconds, this, [dock = QPointer<ControlCenterDock>(this), identifier] {
        if (dock) dock->refreshTint(identifier);
    });
    // Runs after the timer is set and as the last step, so the flash ends even if the callback
    // takes the dock into another state, and nothing here touches the dock afterwards.
    if (onAction) onAction(identifier);
}

}  // namespace tessaray
