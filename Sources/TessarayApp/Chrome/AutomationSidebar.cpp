/*
 * Builds the studio card and keeps its title, content stack, monitor switch and collapse state in
 * step with one selected tab. Both segmented controls go through tabChanged(), which calls show()
 * and then reports the choice; outside callers use show() directly and hear nothing back. A tab's
 * raw value, 0 to 3, is at once its place in views_ and its segment in the tab control, so these
 * orders must agree. Changes to the tab or the collapse state end by telling the agent's listener
 * whether its panel can be seen.
 */
#include "TessarayApp/Chrome/AutomationSidebar.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/RoundedShadowEffect.h"

#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tessaray {

// Refuses a number outside the enum before the cast, since view() indexes a four-element array
// with the result and has no check of its own. A fifth tab would need this bound raised together
// with the loops that stop at 4.
std::optional<AutomationSidebarTab> automationSidebarTabFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<AutomationSidebarTab>(raw);
}

QString AutomationSidebar::title(AutomationSidebarTab tab) {
    switch (tab) {
    case AutomationSidebarTab::workflow: return QStringLiteral("Device Hub · Workflows");
    case AutomationSidebarTab::aiRuns: return QStringLiteral("Device Hub · AI Agent");
    case AutomationSidebarTab::telemetry: return QStringLiteral("Device Hub · Telemetry");
    case AutomationSidebarTab::apiStudio: return QStringLiteral("Device Hub · API Studio");
    }
    // Reached only by a value that names no tab. Without a default label, a compiler that warns
    // about unhandled enumerators can point out a new tab missing here.
    return {};
}

QString AutomationSidebar::tabLabel(AutomationSidebarTab tab) {
    switch (tab) {
    case AutomationSidebarTab::workflow: return QStringLiteral("Workflow");
    case AutomationSidebarTab::aiRuns: return QStringLiteral("AI Runs");
    case AutomationSidebarTab::telemetry: return QStringLiteral("Stats");
    case AutomationSidebarTab::apiStudio: return QStringLiteral("API");
    }
    return {};
}

namespace {

// Segments are made in raw order, which lets show() select one by casting the tab to int and
// tabChanged() turn an index straight back into a tab.
std::vector<SegmentedControl::Segment> tabSegments() {
    std::vector<SegmentedControl::Segment> segments;
    for (int raw = 0; raw < 4; ++raw) segments.push_back({AutomationSidebar::tabLabel(static_cast<AutomationSidebarTab>(raw)), {}});
    return segments;
}

// Telemetry must stay at 0 and the API at 1: the constructor's callback and showMonitorSwitch()
// both rely on these positions.
std::vector<SegmentedControl::Segment> monitorSegments() {
    return {{AutomationSidebar::tabLabel(AutomationSidebarTab::telemetry), {}},
            {AutomationSidebar::tabLabel(AutomationSidebarTab::apiStudio), {}}};
}

}  // namespace

AutomationSidebar::AutomationSidebar(const TabViews& views, QWidget* parent)
    : QWidget(parent),
      effect_(new MaterialView(Material::sidebar, this)),
      titleLabel_(new ElidedLabel(QStringLiteral("Device Hub Studio"), effect_)),
      collapseButton_(new TileButton(QStringLiteral("sidebar"), effect_)),
      tabControl_(new SegmentedControl(tabSegments(), effect_)),
      monitorSwitch_(new SegmentedControl(monitorSegments(), effect_)),
      contentHost_(new QWidget(effect_)),
      views_{views.workflow, views.aiRuns, views.telemetry, views.apiStudio} {
    setGraphicsEffect(new RoundedShadowEffect({14, 14, QPointF(-3, 0), Colors::black(0.24)}, this));
    effect_->setCornerRadius(14);
    effect_->setBorder(0.5, Colors::white(0.16));
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    QFont font;
    font.setPointSizeF(13);
    font.setWeight(QFont::Bold);
    titleLabel_->setFont(font);
    titleLabel_->setTextColor(Colors::label());
    // The ignored width hint keeps a long title from forcing the card wider.
    titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    collapseButton_->setFixedSize(26, 26);
    applyCollapseSymbol();
    connect(collapseButton_, &QAbstractButton::clicked, this, [this] { toggleCollapsed(); });
    tabControl_->setSelectedSegment(0);
    tabControl_->onSelectionChanged = [this](int index) { tabChanged(index); };
    tabControl_->hide();
    monitorSwitch_->hide();
    // This control's indices are not raw tab values, so they are translated first: segment 1
    // becomes apiStudio, raw value 3.
    monitorSwitch_->onSelectionChanged = [this](int index) {
        tabChanged(static_cast<int>(index == 0 ? AutomationSidebarTab::telemetry : AutomationSidebarTab::apiStudio));
    };

    auto* stack = new QStackedLayout(contentHost_);
    stack->setContentsMargins(0, 0, 0, 0);
    // Absent views are skipped, so a stack index can differ from the raw value: without a workflow
    // view, AI runs sits at index 0. That is why show() selects by widget and not by number.
    for (QWidget* tabView : views_) {
        if (tabView) stack->addWidget(tabView);
    }

    auto* column = new QVBoxLayout(effect_);
    column->setContentsMargins(8, 9, 9, 9);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(collapseButton_, 0, Qt::AlignVCenter);
    top->addWidget(titleLabel_, 1, Qt::AlignVCenter);
    top->addSpacing(4);
    column->addLayout(top);
    column->addWidget(monitorSwitch_, 0, Qt::AlignLeft);
    column->addWidget(contentHost_, 1);

    // Opens on the first offered tab in raw order. With no views at all, selectedTab_ stays empty.
    for (int raw = 0; raw < 4; ++raw) {
        const auto tab = static_cast<AutomationSidebarTab>(raw);
        if (offers(tab)) {
            show(tab);
            break;
        }
    }
}

void AutomationSidebar::applyCollapseSymbol() {
    Symbols::apply(*collapseButton_, isCollapsed_ ? QStringLiteral("chevron.left") : QStringLiteral("chevron.right"), 13,
                   SymbolWeight::semibold, Colors::label());
    collapseButton_->setAccessibleDescription(isCollapsed_ ? QStringLiteral("Expand sidebar")
                                                           : QStringLiteral("Collapse sidebar"));
    collapseButton_->setToolTip(isCollapsed_ ? QStringLiteral("Expand studio sidebar")
                                             : QStringLiteral("Collapse studio sidebar"));
}

void AutomationSidebar::setCollapsed(bool collapsed) {
    // A repeated state ends here, so listeners hear of real changes only. The new state is stored
    // before the helpers below run, because they read isCollapsed_.
    if (collapsed == isCollapsed_) return;
    isCollapsed_ = collapsed;
    titleLabel_->setVisible(!collapsed);
    contentHost_->setVisible(!collapsed);
    showMonitorSwitch();
    applyCollapseSymbol();
    tellAgentPresentation();
    if (onCollapsedChanged) onCollapsedChanged(collapsed);
}

void AutomationSidebar::show(AutomationSidebarTab tab) {
    QWidget* tabView = view(tab);
    if (!tabView) return;
    // Expanding comes first and reports the agent's state with the old tab still selected; the
    // call at the end reports again for the new tab.
    if (isCollapsed_) setCollapsed(false);
    selectedTab_ = tab;
    tabControl_->setSelectedSegment(static_cast<int>(tab));
    titleLabel_->setText(title(tab));
    static_cast<QStackedLayout*>(contentHost_->layout())->setCurrentWidget(tabView);
    showMonitorSwitch();
    tellAgentPresentation();
}

void AutomationSidebar::showMonitorSwitch() {
    // An empty selectedTab_ compares unequal to both tabs, which leaves the switch hidden.
    const bool onMonitor = selectedTab_ == AutomationSidebarTab::telemetry || selectedTab_ == AutomationSidebarTab::apiStudio;
    monitorSwitch_->setVisible(!isCollapsed_ && onMonitor && offers(AutomationSidebarTab::telemetry) &&
                               offers(AutomationSidebarTab::apiStudio));
    monitorSwitch_->setSelectedSegment(selectedTab_ == AutomationSidebarTab::apiStudio ? 1 : 0);
}

void AutomationSidebar::tabChanged(int index) {
    const auto tab = automationSidebarTabFromRaw(index).value_or(AutomationSidebarTab::workflow);
    // Checked here as well as in show(), so that a tab which was not shown is not reported as
    // chosen.
    if (!offers(tab)) return;
    show(tab);
    if (onTabSelected) onTabSelected(tab);
}

void AutomationSidebar::tellAgentPresentation() {
    // The last value told is not remembered, so a listener may receive the same one twice in a
    // row.
    if (onAgentPresentationChanged && offers(AutomationSidebarTab::aiRuns))
        onAgentPresentationChanged(!isCollapsed_ && selectedTab_ == AutomationSidebarTab::aiRuns);
}

}  // namespace tessaray
