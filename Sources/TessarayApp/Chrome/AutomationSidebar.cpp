#include "TessarayApp/Chrome/AutomationSidebar.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tessaray {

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

std::vector<SegmentedControl::Segment> tabSegments() {
    std::vector<SegmentedControl::Segment> segments;
    for (int raw = 0; raw < 4; ++raw) segments.push_back({AutomationSidebar::tabLabel(static_cast<AutomationSidebarTab>(raw)), {}});
    return segments;
}

}  // namespace

AutomationSidebar::AutomationSidebar(const TabViews& views, QWidget* parent)
    : QWidget(parent),
      effect_(new MaterialView(Material::sidebar, this)),
      titleLabel_(new ElidedLabel(QStringLiteral("Device Hub Studio"), effect_)),
      collapseButton_(new TileButton(QStringLiteral("sidebar"), effect_)),
      tabControl_(new SegmentedControl(tabSegments(), effect_)),
      contentHost_(new QWidget(effect_)),
      views_{views.workflow, views.aiRuns, views.telemetry, views.apiStudio} {
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(Colors::black(0.24));
    shadow->setBlurRadius(14);
    shadow->setOffset(-3, 0);
    setGraphicsEffect(shadow);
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
    titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    collapseButton_->setFixedSize(26, 26);
    applyCollapseSymbol();
    connect(collapseButton_, &QAbstractButton::clicked, this, [this] { toggleCollapsed(); });
    tabControl_->setSelectedSegment(0);
    tabControl_->onSelectionChanged = [this](int index) { tabChanged(index); };
    tabControl_->hide();

    auto* stack = new QStackedLayout(contentHost_);
    stack->setContentsMargins(0, 0, 0, 0);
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
    column->addWidget(contentHost_, 1);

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
    if (collapsed == isCollapsed_) return;
    isCollapsed_ = collapsed;
    titleLabel_->setVisible(!collapsed);
    contentHost_->setVisible(!collapsed);
    applyCollapseSymbol();
    tellAgentPresentation();
    if (onCollapsedChanged) onCollapsedChanged(collapsed);
}

void AutomationSidebar::show(AutomationSidebarTab tab) {
    QWidget* tabView = view(tab);
    if (!tabView) return;
    if (isCollapsed_) setCollapsed(false);
    selectedTab_ = tab;
    tabControl_->setSelectedSegment(static_cast<int>(tab));
    titleLabel_->setText(title(tab));
    static_cast<QStackedLayout*>(contentHost_->layout())->setCurrentWidget(tabView);
    tellAgentPresentation();
}

void AutomationSidebar::tabChanged(int index) {
    const auto tab = automationSidebarTabFromRaw(index).value_or(AutomationSidebarTab::workflow);
    if (!offers(tab)) return;
    show(tab);
    if (onTabSelected) onTabSelected(tab);
}

void AutomationSidebar::tellAgentPresentation() {
    if (onAgentPresentationChanged && offers(AutomationSidebarTab::aiRuns))
        onAgentPresentationChanged(!isCollapsed_ && selectedTab_ == AutomationSidebarTab::aiRuns);
}

}  // namespace tessaray
