#pragma once

#include "TessarayApp/Mirror/FrameView.h"

#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessaray {

// A mirror view of 200 × 400 points in `window`, which is shown; `below` under it when given,
// so that the focus has somewhere to go. The window owns both.
inline FrameView* showMirrorView(QWidget& window, FrameView::Dependencies dependencies, QWidget* below = nullptr) {
    auto* view = new FrameView(std::move(dependencies));
    view->setFixedSize(200, 400);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    if (below) layout->addWidget(below);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    return view;
}

}  // namespace tessaray
