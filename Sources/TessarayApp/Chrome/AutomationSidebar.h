#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"
#include "TessarayApp/Chrome/SegmentedControl.h"
#include "TessarayApp/Chrome/TileButton.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

namespace tessaray {

enum class AutomationSidebarTab { workflow = 0, aiRuns = 1, telemetry = 2, apiStudio = 3 };
std::optional<AutomationSidebarTab> automationSidebarTabFromRaw(int raw);

// The studio card along the window's trailing edge that hosts the automation tools, one at a
// time, and collapses to a strip with its chevron. A tool whose view was not given is not offered:
// asking for its tab changes nothing.
class AutomationSidebar final : public QWidget {
    Q_OBJECT

public:
    static constexpr int expandedWidth = 336;
    static constexpr int collapsedWidth = 42;

    // The tab views by tab; any may be absent.
    struct TabViews {
        QWidget* workflow = nullptr;
        QWidget* aiRuns = nullptr;
        QWidget* telemetry = nullptr;
        QWidget* apiStudio = nullptr;
    };

    AutomationSidebar(const TabViews& views, QWidget* parent = nullptr);

    static QString title(AutomationSidebarTab tab);
    // The tab control's label of each tab.
    static QString tabLabel(AutomationSidebarTab tab);

    // Called with the new collapsed state after every change.
    std::function<void(bool collapsed)> onCollapsedChanged;
    // Called when a tab is chosen inside the sidebar (never by show()).
    std::function<void(AutomationSidebarTab)> onTabSelected;
    // Told whether the agent's panel is on screen: expanded on the AI runs tab.
    std::function<void(bool active)> onAgentPresentationChanged;

    bool isCollapsed() const { return isCollapsed_; }
    void setCollapsed(bool collapsed);
    void toggleCollapsed() { setCollapsed(!isCollapsed_); }
    bool offers(AutomationSidebarTab tab) const { return view(tab) != nullptr; }
    // Expands if needed and shows the tab; a tab that is not offered changes nothing.
    void show(AutomationSidebarTab tab);
    using QWidget::show;
    // The tab shown; none while no tab is offered.
    std::optional<AutomationSidebarTab> selectedTab() const { return selectedTab_; }
    // The tab control's action: shows the tab of that segment (an index outside the four gives
    // the workflow tab) and reports it through onTabSelected, when it is offered.
    void tabChanged(int index);

    ElidedLabel* titleLabel() const { return titleLabel_; }
    TileButton* collapseButton() const { return collapseButton_; }
    // Never shown: the header's modes, the dock and the menu choose the tab.
    SegmentedControl* tabControl() const { return tabControl_; }
    // Telemetry or API, above either of the two: the header's one "Monitor & API" mode leads to
    // both. Shown only while one of them is and both are offered.
    SegmentedControl* monitorSwitch() const { return monitorSwitch_; }

private:
    QWidget* view(AutomationSidebarTab tab) const { return views_[static_cast<std::size_t>(tab)]; }
    void applyCollapseSymbol();
    void showMonitorSwitch();
    void tellAgentPresentation();

    MaterialView* effect_;
    ElidedLabel* titleLabel_;
    TileButton* collapseButton_;
    SegmentedControl* tabControl_;
    SegmentedControl* monitorSwitch_;
    QWidget* contentHost_;
    std::array<QWidget*, 4> views_;
    bool isCollapsed_ = false;
    std::optional<AutomationSidebarTab> selectedTab_;
};

}  // namespace tessaray
