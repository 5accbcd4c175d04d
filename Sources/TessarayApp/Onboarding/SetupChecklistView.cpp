/*
 * Builds a card that lists the setup steps and can be left once. The constructor turns each entry
 * of checklistItems into a row of icon and text, stacks the rows between the subtitle and the
 * buttons, and makes Continue the default button. Both buttons run continueClicked(), which stores
 * that the list was seen and then calls onContinue.
 */
#include "TessarayApp/Onboarding/SetupChecklistView.h"

#include "ControlKit/TessaraySettings.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/SymbolImageView.h"
#include "TessarayApp/Onboarding/OnboardingStyle.h"
#include "TessarayApp/Onboarding/OnboardingTexts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tessaray {

using OnboardingStyle::text;

SetupChecklistView::SetupChecklistView(QWidget* host) : OverlayCard(host, OnboardingStyle::cardMetrics(460, 20)) {
    titleLabel_ = OnboardingStyle::label(card(), OnboardingTexts::checklistTitle, OnboardingStyle::font(22, QFont::DemiBold),
                                         Colors::label(), 2);
    subtitle_ = OnboardingStyle::label(card(), OnboardingTexts::checklistSubtitle, OnboardingStyle::font(12.5, QFont::Normal),
                                       Colors::secondaryLabel(), 0);
    // Has to exist before the loop below, because row() makes its widgets children of stack_.
    stack_ = new QWidget(card());
    auto* items = new QVBoxLayout(stack_);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(12);
    for (const auto& item : OnboardingTexts::checklistItems) items->addWidget(row(item.symbol, item.text));
    skipButton_ = OnboardingStyle::button(card(), OnboardingTexts::checklistSkip);
    continueButton_ = OnboardingStyle::button(card(), OnboardingTexts::checklistContinue);
    connect(skipButton_, &QPushButton::clicked, this, [this] { continueClicked(); });
    connect(continueButton_, &QPushButton::clicked, this, [this] { continueClicked(); });
    setDefaultButton(continueButton_);

    auto* column = OnboardingStyle::column(card(), 24, 20);
    OnboardingStyle::addInset(column, titleLabel_, 24);
    column->addSpacing(8);
    OnboardingStyle::addInset(column, subtitle_, 28);
    column->addSpacing(20);
    OnboardingStyle::addInset(column, stack_, 28);
    column->addSpacing(22);
    OnboardingStyle::addButtonRow(column, {skipButton_, continueButton_});
}

QWidget* SetupChecklistView::row(std::string_view symbol, std::string_view value) {
    auto* result = new QWidget(stack_);
    auto* line = new QHBoxLayout(result);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* icon = new SymbolImageView(result);
    icon->setSymbol(text(symbol), 14, SymbolWeight::semibold, Colors::systemBlue());
    // One width for all icons lets the texts start at the same x, whatever the symbol's shape.
    icon->setFixedWidth(20);
    auto* label = new ElidedLabel(text(value), result);
    label->setFont(OnboardingStyle::font(13, QFont::Medium));
    label->setTextColor(Colors::label());
    // 0 sets no limit, so a long step can wrap onto as many lines as it needs.
    label->setMaximumLines(0);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    line->addWidget(icon, 0, Qt::AlignTop);
    // The stretch of 1 gives the text what the icon leaves: in a card 460 wide, 460 - 2 * 28 - 20
    // - 10 = 374.
    line->addWidget(label, 1, Qt::AlignTop);
    return result;
}

void SetupChecklistView::continueClicked() {
    if (left_) return;
    // Set before the callback, so a second click or a call from within onContinue does nothing
    // more.
    left_ = true;
    TessaraySettings::setSetupChecklistSeen(true);
    if (const auto callback = onContinue) callback();
}

}  // namespace tessaray
