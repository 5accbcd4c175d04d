#pragma once

#include "TessarayApp/Chrome/MaterialView.h"
#include "TessarayApp/Chrome/RoundedFillView.h"
#include "TessarayApp/Chrome/TileButton.h"

#include <QHBoxLayout>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessaray {

// The floating bar of tiles below the phone: Home, Lock and the app switcher; the two volume
// buttons; the AI assistant. A click flashes the tile and reports its identifier at once. Below
// 430 points of width the tiles shrink.
class ControlCenterDock final : public QWidget {
    Q_OBJECT

public:
    struct Tile {
        const char* identifier;
        const char* symbol;
        const char* tooltip;
        int group;
    };
    static const std::vector<Tile>& tiles();
    static constexpr int compactBelowWidth = 430;
    static constexpr int height = 56;
    // The width of the compact dock's tiles, dividers and margins: the dock shows every tile
    // apart from this width on.
    static int narrowestWidth();

    explicit ControlCenterDock(QWidget* parent = nullptr);

    // Called with the clicked tile's identifier, right after its flash starts.
    std::function<void(const std::string&)> onAction;

    // Written by the controller; they tint a "music" or "record" tile, which the dock has none of.
    bool musicOn = false;
    bool recordOn = false;

    void setCompact(bool compact);
    bool isCompact() const { return compact_; }
    // Repaints the tile with that identifier at rest; an identifier without a tile is ignored.
    void refreshTint(const std::string& identifier);
    TileButton* button(const std::string& identifier) const;

    // The metrics in force, for the tests and the layout.
    int tileSide() const;
    int dividerWidth() const;
    int rowSpacing() const { return row_->spacing(); }

    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;

private:
    void tap(TileButton* tile);
    void appendDivider();
    // The dock's own rule from its width, which has the last word after the controller's.
    void followWidth();

    MaterialView* effect_;
    RoundedFillView* border_;
    QHBoxLayout* row_;
    std::map<std::string, TileButton*> buttons_;
    std::vector<TileButton*> tileOrder_;
    std::vector<QWidget*> dividers_;
    bool compact_ = false;
};

}  // namespace tessaray
